#include "adapters/api/host/routes.hpp"

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/host/power_records.hpp"
#include "adapters/api/host/records.hpp"
#include "adapters/api/host/screen_records.hpp"
#include "adapters/api/host/usage_records.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/host/access.hpp"
#include "adapters/host/adb_note.hpp"
#include "adapters/host/power.hpp"
#include "adapters/host/screen.hpp"
#include "adapters/host/service.hpp"
#include "domain/usage/usage_report_json.hpp"

namespace tavrel::adapters {
namespace {

using http::Response;
using Awaitable = boost::asio::awaitable<Response>;

using http_api::refused;

Response ok_answer() { return http::json_answer(200, R"({"ok":true})"); }

}  // namespace

// ---- status and processes ----

namespace host {

Awaitable host_status(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto status = co_await probe_status(state.host, state.env, state.data_dir);
  co_return http::json_answer(200, json::to_json_text(status));
}

Awaitable host_procs(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto query = http_api::read_query<ListQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto list = co_await list_processes(state.host, state.env, query->top);
  co_return http::json_answer(200, json::to_json_text(list));
}

}  // namespace host

// ---- power ----

namespace http_power {
namespace {

Awaitable power_answer(const http_api::ApiState& state, std::string word) {
  auto ran = co_await host::power_state(state.host, state.env, state.data_dir, std::move(word));
  if (!ran) co_return http_api::error_answer(ran.error());
  co_return http::json_answer(200, json::write(*ran));
}

}  // namespace

Awaitable power_status(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  co_return co_await power_answer(state, "status");
}

Awaitable power_action(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<PowerReq>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  if (body->action != "on" && body->action != "off") co_return http_api::json_error(400, host::kBadAction);
  co_return co_await power_answer(state, std::move(body->action));
}

}  // namespace http_power

// ---- screen ----

namespace http_screen {

Awaitable screenshot(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto query = http_api::read_query<ScreenQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request, query->token, http_api::QueryToken::hub)) co_return std::move(*refusal);
  auto bytes = co_await host::capture_screen(state.host, query->w);
  if (!bytes) co_return http_api::error_answer(bytes.error());
  Response r;
  r.status = 200;
  r.headers.set("content-type", "image/jpeg");
  r.headers.set("cache-control", "no-store");
  r.body = http::Body(std::move(*bytes));
  co_return r;
}

Awaitable click(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<ClickBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto point = co_await host::click_screen(state.host, std::move(body->kind), body->x, body->y);
  if (!point) co_return http_api::error_answer(point.error());
  json::Value answer = json::Value::object({{"ok", true}, {"x", point->x}, {"y", point->y}});
  co_return http::json_answer(200, json::write(answer));
}

Awaitable type_text(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<TypeBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto typed = co_await host::type_on_screen(state.host, std::move(body->text));
  if (!typed) co_return http_api::error_answer(typed.error());
  co_return ok_answer();
}

Awaitable press_key(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<KeyBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  if (!host::key_allowed(body->key)) co_return http_api::json_error(400, host::kUnknownKey);
  auto pressed = co_await host::press_screen_key(state.host, std::move(body->key));
  if (!pressed) co_return http_api::error_answer(pressed.error());
  co_return ok_answer();
}

}  // namespace http_screen

// ---- phone debugging port ----

namespace host {

Awaitable get_adb_port(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto note = co_await read_phone_note(state.host);
  if (!note) co_return http_api::error_answer(note.error());
  co_return http::json_answer(200, json::to_json_text(*note));
}

Awaitable put_adb_port(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<AdbDoor>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  if (body->port == 0) co_return http_api::json_error(400, kPortZero);
  auto stored = co_await store_phone_note(state.host, std::move(*body), state.now_ms());
  if (!stored) co_return http_api::error_answer(stored.error());
  co_return http::json_answer(200, json::to_json_text(*stored));
}

}  // namespace host

// ---- browser profiles ----

namespace http_chrome {

Awaitable list_profiles(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto answer = co_await host::browser_profiles(state.env);
  co_return http::json_answer(200, json::to_json_text(answer));
}

}  // namespace http_chrome

// ---- account limits ----

namespace host {

Awaitable get_limits(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto summary = co_await account_limits(state.host, state.env);
  co_return http::json_answer(200, json::to_json_text(summary));
}

}  // namespace host

// ---- usage report ----

namespace http_usage {

Awaitable get_usage(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto query = http_api::read_query<UsageQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto report = co_await host::usage_report(state.host, query->days, query->top);
  if (!report) co_return http_api::error_answer(report.error());
  co_return http::json_answer(200, json::to_json_text(*report));
}

}  // namespace http_usage

}  // namespace tavrel::adapters
