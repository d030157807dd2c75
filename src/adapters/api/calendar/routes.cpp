#include "adapters/api/calendar/routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/calendar/kg.hpp"
#include "adapters/calendar/kg_records.hpp"
#include "adapters/calendar/service.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters {
namespace {

using http_api::refused;
using http_api::value_answer;

}  // namespace
}  // namespace tavrel::adapters

namespace tavrel::adapters::http_calendar {
namespace {

using http::Response;

// PATCH and DELETE: the id checked before anything runs; the cache keeps its answer for a bad one.
boost::asio::awaitable<Response> write_with_id(const http_api::ApiState& state, std::string op, std::string id,
                                               json::Value body) {
  if (!calendar::valid_event_id(id)) {
    co_return value_answer(json::Value::object({{"error", calendar::kEventNotFound}, {"ok", false}}));
  }
  co_return value_answer(co_await state.calendar->write_event(std::move(op), std::move(id), std::move(body)));
}

}  // namespace

boost::asio::awaitable<Response> list_events(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams&) {
  if (auto no = refused(state, request)) co_return std::move(*no);
  co_return http::json_answer(200, co_await state.calendar->list());
}

boost::asio::awaitable<Response> create_event(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams&) {
  auto body = http_api::read_json<json::Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto no = refused(state, request)) co_return std::move(*no);
  co_return value_answer(co_await state.calendar->write_event("create", std::nullopt, std::move(*body)));
}

boost::asio::awaitable<Response> update_event(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams& path) {
  std::string id(path.get("id"));
  auto body = http_api::read_json<json::Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto no = refused(state, request)) co_return std::move(*no);
  co_return co_await write_with_id(state, "update", std::move(id), std::move(*body));
}

boost::asio::awaitable<Response> delete_event(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams& path) {
  std::string id(path.get("id"));
  if (auto no = refused(state, request)) co_return std::move(*no);
  co_return co_await write_with_id(state, "delete", std::move(id), json::Value(nullptr));
}

}  // namespace tavrel::adapters::http_calendar

namespace tavrel::adapters::kg {

boost::asio::awaitable<http::Response> list_inbox(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams&) {
  auto query = http_api::read_query<InboxQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto no = refused(state, request)) co_return std::move(*no);
  co_return value_answer(co_await state.kg_inbox->list(std::move(query->proj)));
}

boost::asio::awaitable<http::Response> decide_inbox(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams&) {
  auto body = http_api::read_json<Decision>(request);
  if (!body) co_return std::move(body.error());
  if (auto no = refused(state, request)) co_return std::move(*no);
  co_return value_answer(co_await state.kg_inbox->decide(std::move(*body)));
}

}  // namespace tavrel::adapters::kg
