#include "adapters/api/onboarding/marks_routes.hpp"

#include <algorithm>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/api/onboarding/marks_records.hpp"
#include "adapters/api/threads/routes.hpp"
#include "app/chat/service.hpp"
#include "app/onboarding/channels.hpp"
#include "app/onboarding/marks.hpp"
#include "domain/chat/thread_json.hpp"
#include "domain/marks/composer.hpp"
#include "domain/marks/display.hpp"

namespace tavrel::adapters::http_marks {
namespace {

using http::Response;
using json::Value;
namespace marks = app::onboarding;

constexpr auto refused = http_api::refuse_chat_request;

// A store failure: 500 with its own text.
Response failed(const Error& error) { return http_api::json_error(500, error.text); }

using http_api::value_answer;

Value rev_value(std::int64_t rev) { return Value(static_cast<long long>(rev)); }

Value text_list(const std::vector<std::string>& names) { return json::to_value(names); }

std::string path_value(const http::PathParams& path, std::string_view name) { return std::string(path.get(name)); }

}  // namespace

std::optional<std::int64_t> expected_rev(const Value& body) {
  const Value* rev = body.find("rev");
  if (rev == nullptr || !rev->is_integer()) return std::nullopt;
  return rev->as_i64();
}

std::string log_agent(const http::Request& request) {
  auto agent = request.headers.get("user-agent");
  if (!agent) return "-";
  const bool plain = std::ranges::all_of(*agent, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  return plain ? std::string(*agent) : std::string("-");
}

// ---- the preferences answer ----

boost::asio::awaitable<Response> get_prefs(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  auto query = http_api::read_query<WsQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto view = co_await marks::marks_view(*state.chat, *state.channels, query->ws);
  if (!view) co_return failed(view.error());
  co_return value_answer(200, Value::object({
                                  {"channels", text_list(state.channels->names())},
                                  {"composer", std::move(view->composer)},
                                  {"composer_rev", rev_value(view->composer_rev)},
                                  {"macros", std::move(view->macros)},
                                  {"rev", rev_value(view->macros_rev)},
                                  {"tabs", text_list(view->tabs)},
                                  {"thread_chips", std::move(view->thread_chips)},
                                  {"workspace", view->workspace},
                                  {"workspaces", json::to_value(view->workspaces)},
                                  {"workspaces_rev", rev_value(view->workspaces_rev)},
                              }));
}

// ---- workspaces ----

boost::asio::awaitable<Response> put_workspaces(const http_api::ApiState& state, http::Request& request,
                                                const http::PathParams&) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  auto entries = read_workspace_list(*body);
  if (!entries) co_return http_api::json_error(400, "workspaces 는 {id,name} 배열이어야 해요");
  auto checked = domain::workspace::validate_list(*entries);
  if (!checked) co_return http_api::json_error(400, checked.error());

  auto written = co_await marks::write_workspaces(*state.chat, std::move(*checked), expected_rev(*body));
  if (!written) co_return failed(written.error());
  if (written->written) {
    co_return value_answer(200, Value::object({{"rev", rev_value(written->rev)}, {"workspaces", json::to_value(written->value)}}));
  }
  co_return value_answer(409, Value::object({
                                  {"error", kRevConflict},
                                  {"rev", rev_value(written->rev)},
                                  {"workspaces", json::to_value(written->value)},
                              }));
}

// ---- chip sets ----

boost::asio::awaitable<Response> put_prefs(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  auto chip_set = read_chip_set(*body);
  if (!chip_set) co_return http_api::json_error(400, chip_set.error());
  const std::string ws = std::move(chip_set->ws);

  auto written =
      co_await marks::write_chip_set(*state.chat, ws, *chip_set->macros, expected_rev(*body), log_agent(request));
  if (!written) co_return failed(written.error());
  if (!*written) co_return http_api::json_error(404, "워크스페이스 `" + ws + "` 가 없어요");
  if ((*written)->written) {
    co_return value_answer(200, Value::object({
                                    {"channels", text_list(state.channels->names())},
                                    {"macros", std::move((*written)->value)},
                                    {"rev", rev_value((*written)->rev)},
                                    {"workspace", ws},
                                }));
  }
  co_return value_answer(409, Value::object({
                                  {"error", kRevConflict},
                                  {"macros", std::move((*written)->value)},
                                  {"rev", rev_value((*written)->rev)},
                                  {"workspace", ws},
                              }));
}

// ---- composer definition ----

boost::asio::awaitable<Response> put_composer(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams&) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  const Value* given = body->is_object() ? body->find("composer") : nullptr;
  Value definition = domain::composer::builtin();
  if (given != nullptr && !given->is_null()) {
    auto checked = domain::composer::validate_definition(*given);
    if (!checked) co_return http_api::json_error(400, checked.error());
    definition = std::move(*checked);
  }
  auto written =
      co_await marks::write_composer(*state.chat, std::move(definition), expected_rev(*body), log_agent(request));
  if (!written) co_return failed(written.error());
  if (written->written) {
    co_return value_answer(200, Value::object({{"composer", std::move(written->value)}, {"rev", rev_value(written->rev)}}));
  }
  co_return value_answer(409, Value::object({
                                  {"composer", std::move(written->value)},
                                  {"error", kRevConflict},
                                  {"rev", rev_value(written->rev)},
                              }));
}

// ---- thread chips ----

boost::asio::awaitable<Response> patch_chips(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::string thread_id = path_value(path, "id");

  if (auto checked = domain::composer::validate_chip_state(*body); !checked) {
    co_return http_api::json_error(400, checked.error());
  }
  auto changed =
      co_await marks::change_thread_chips(*state.chat, *state.chip_writes, thread_id, body->as_object(), *state.clock);
  if (!changed) co_return failed(changed.error());
  switch (changed->change) {
    case marks::ChipChange::thread_gone: co_return http_api::json_error(404, http_threads::kThreadGone);
    case marks::ChipChange::too_large: co_return http_api::json_error(413, kChipStateTooLarge);
    case marks::ChipChange::conflict: co_return http_api::json_error(409, kChipsConflict);
    case marks::ChipChange::done: break;
  }
  co_return value_answer(200, Value::object({{"chips", std::move(changed->chips)}, {"thread_id", thread_id}}));
}

// ---- thread marks ----

boost::asio::awaitable<Response> set_marks(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams& path) {
  auto body = http_api::read_json<domain::DisplayUpdate>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto updated = co_await state.chat->update_display(path_value(path, "id"), std::move(*body));
  if (!updated) co_return failed(updated.error());
  if (!*updated) co_return http_api::json_error(404, http_threads::kThreadGone);
  co_return value_answer(200, Value::object({{"thread", json::to_value(**updated)}}));
}

// ---- channel tabs ----

boost::asio::awaitable<Response> put_tabs(const http_api::ApiState& state, http::Request& request,
                                          const http::PathParams&) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  auto change = read_tab_change(*body);
  if (!change) co_return http_api::json_error(400, "tabs 는 문자열 배열이어야 해요");

  auto tabs = co_await marks::change_tabs(*state.chat, *state.channels, change->tabs, std::move(change->renames));
  if (!tabs) co_return failed(tabs.error());
  co_return value_answer(200, Value::object({
                                  {"channels", text_list(state.channels->names())},
                                  {"tabs", text_list(*tabs)},
                              }));
}

}  // namespace tavrel::adapters::http_marks
