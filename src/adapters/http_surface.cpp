#include "adapters/http_surface.hpp"

#include <string>
#include <string_view>

#include "adapters/http_api.hpp"
#include "adapters/pending_questions.hpp"
#include "support/core/json.hpp"

namespace tavrel::adapters::http_threads {
namespace {

constexpr std::string_view kNoQuestion = "기다리는 물음이 없어요";

http::Response ok_answer() { return http::json_answer(200, R"({"ok":true})"); }

}  // namespace

boost::asio::awaitable<http::Response> surface_reply(const http_api::ApiState& state, http::Request& request,
                                                     const http::PathParams& path) {
  auto body = http_api::read_json<json::Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto ok = http_api::require_token(state, request.headers, std::nullopt); !ok) {
    co_return http_api::error_answer(ok.error());
  }
  if (!state.questions->answer(path.get("request_id"), std::move(*body))) {
    co_return http_api::json_error(404, kNoQuestion);
  }
  co_return ok_answer();
}

}  // namespace tavrel::adapters::http_threads
