#include "adapters/api/surface/routes.hpp"

#include <string>
#include <string_view>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "domain/surface/checks.hpp"
#include "app/surface/pending_questions.hpp"
#include "adapters/api/threads/routes.hpp"
#include "app/chat/service.hpp"
#include "domain/surface/surface_json.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_surface {
namespace {

using app::surface::AskMiss;
using domain::surface::check_open_url;
using domain::surface::check_surface_target;

constexpr std::string_view kNoAnswer = "데스크톱 앱이 답하지 않아요. 앱이 켜져 있고 허브에 붙어 있는지 확인해 주세요";
constexpr std::string_view kNoQuestion = "기다리는 물음이 없어요";

http::Response ok_answer() { return http::json_answer(200, R"({"ok":true})"); }

}  // namespace

boost::asio::awaitable<http::Response> surface_command(const http_api::ApiState& state, http::Request& request,
                                                       const http::PathParams& path) {
  auto body = http_api::read_json<domain::Surface>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  domain::Surface surface = std::move(*body);
  auto& command = std::get<domain::BrowserCommand>(surface);
  if (auto* open = std::get_if<domain::browser_command::Open>(&command)) {
    auto url = check_open_url(open->url);
    if (!url) co_return http_api::json_error(400, url.error().text);
    open->url = std::move(*url);
  }
  auto shown = co_await state.chat->show_surface(std::string(path.get("id")), std::move(surface));
  if (!shown) co_return http_api::json_error(500, shown.error().text);
  if (!*shown) co_return http_api::json_error(404, http_threads::kThreadGone);
  co_return ok_answer();
}

boost::asio::awaitable<http::Response> surface_query(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path) {
  auto body = http_api::read_json<domain::SurfaceQuery>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  auto query = check_surface_target(std::move(*body));
  if (!query) co_return http_api::json_error(400, query.error().text);

  auto publish = [&state, thread_id = std::string(path.get("id")),
                  query = std::move(*query)](std::string request_id) mutable -> boost::asio::awaitable<Result<bool>> {
    co_return co_await state.chat->ask_surface(thread_id, std::move(request_id), std::move(query));
  };
  auto asked = co_await state.questions->ask(std::move(publish));
  if (!asked) co_return http_api::json_error(500, asked.error().text);
  if (!*asked) {
    if (asked->error() == AskMiss::thread_gone) co_return http_api::json_error(404, http_threads::kThreadGone);
    co_return http_api::json_error(504, kNoAnswer);
  }
  co_return http::json_answer(200, json::write(**asked));
}

boost::asio::awaitable<http::Response> surface_reply(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path) {
  auto body = http_api::read_json<json::Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  if (!state.questions->answer(path.get("request_id"), std::move(*body))) {
    co_return http_api::json_error(404, kNoQuestion);
  }
  co_return ok_answer();
}

}  // namespace tavrel::adapters::http_surface
