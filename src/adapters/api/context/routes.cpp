#include "adapters/api/context/routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/context/records.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/context/file_view.hpp"
#include "adapters/context/path_guard.hpp"
#include "adapters/context/report.hpp"
#include "support/async/blocking.hpp"

namespace tavrel::adapters::http_context {

boost::asio::awaitable<http::Response> get_context(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams&) {
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto job = [settings = state.context] { return json::write(report_value(context::report(*settings))); };
  std::string body = co_await async::on_blocking_pool(std::move(job));
  co_return http::json_answer(200, std::move(body));
}

boost::asio::awaitable<http::Response> get_context_file(const http_api::ApiState& state, http::Request& request,
                                                        const http::PathParams&) {
  auto query = http_api::read_query<Open>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  auto job = [settings = state.context, requested = std::move(query->path)]() -> Result<std::string> {
    auto file = context::open_file(*settings, requested);
    if (!file) return fail(file.error());
    return json::write(view_value(*file, context::siblings(file->path, context::allowed_roots(*settings))));
  };
  Result<std::string> body = co_await async::on_blocking_pool(std::move(job));
  if (!body) co_return http_api::json_error(403, body.error().text);
  co_return http::json_answer(200, std::move(*body));
}

}  // namespace tavrel::adapters::http_context
