#include "adapters/api/api.hpp"

#include <chrono>

#include <boost/asio/ip/address.hpp>

#include "adapters/api/access/callers.hpp"
#include "adapters/api/guard.hpp"
#include "adapters/api/calendar/routes.hpp"
#include "adapters/api/cards/routes.hpp"
#include "adapters/api/context/routes.hpp"
#include "adapters/api/console/routes.hpp"
#include "adapters/api/events/routes.hpp"
#include "adapters/api/fleet/admin.hpp"
#include "adapters/api/fleet/call.hpp"
#include "adapters/api/fleet/claim_routes.hpp"
#include "adapters/api/fleet/line_routes.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/calendar/kg.hpp"
#include "adapters/calendar/service.hpp"
#include "adapters/api/host/routes.hpp"
#include "adapters/api/attachments/routes.hpp"
#include "adapters/api/onboarding/marks_routes.hpp"
#include "adapters/api/onboarding/routes.hpp"
#include "adapters/api/surface/routes.hpp"
#include "adapters/api/terminal/routes.hpp"
#include "adapters/api/threads/routes.hpp"
#include "adapters/api/access/tokens.hpp"

namespace tavrel::adapters::http_api {
namespace {

http::Handler bind(std::shared_ptr<const ApiState> state, ApiHandler handler) {
  return [state = std::move(state), handler](http::Request& request, const http::PathParams& path) {
    return handler(*state, request, path);
  };
}

}  // namespace

// ---- the router ----

http::Router api_routes(std::shared_ptr<const ApiState> state) {
  http::Router r;
  // A caller that goes away leaves a write route's work to the hub, which runs it to its end and drops the answer
  // (http::CallerGone): no change is cut between two of its writes. Reads and event streams are let go.
  // A route that takes no body (GET, DELETE): a body sent to it is never read (http::Stack::takes_body).
  auto route = [&](std::string_view method, std::string_view path, ApiHandler handler) {
    r.add(method, path, bind(state, handler));
  };
  // A route that takes a body, with the credential rule its head is checked by before the body is read.
  auto checked = [&](std::string_view method, std::string_view path, ApiHandler handler, HeadRule rule) {
    r.add(method, path, bind(state, handler), head_check(state, rule));
  };
  // A write route let go with its caller: one that waits for something before it writes (a node, a claim, a
  // client's reply) and stops waiting when nobody is there for the answer, or the send, whose own rule calls it off
  // before its first write and leaves it to the hub from that write on (app::SendCommit).
  auto let_go = [&](std::string_view method, std::string_view path, ApiHandler handler, HeadRule rule) {
    r.add(method, path, bind(state, handler), head_check(state, rule), http::CallerGone::let_go);
  };
  constexpr auto token = HeadRule::hub_token;
  constexpr auto op_key = HeadRule::op_key;
  // The route table, in its order. Routes of features that do not exist yet are simply absent.
  route("GET", "/api/health", health);
  route("GET", "/api/profile", profile);
  route("GET", "/api/context", http_context::get_context);
  route("GET", "/api/context/file", http_context::get_context_file);
  route("GET", "/api/threads", http_threads::list_threads);
  let_go("POST", "/api/threads", http_threads::create_thread, token);
  route("DELETE", "/api/threads/{id}", http_threads::delete_thread);
  route("GET", "/api/threads/{id}/messages", http_threads::list_messages);
  let_go("POST", "/api/threads/{id}/messages", http_threads::post_message, token);
  route("GET", "/api/threads/{id}/queue", http_threads::list_queue);
  route("DELETE", "/api/threads/{id}/queue", http_threads::clear_queue);
  route("DELETE", "/api/threads/{id}/queue/{qid}", http_threads::remove_queued);
  route("GET", "/api/queue", http_threads::list_all_queues);
  route("GET", "/api/threads/{id}/search", http_threads::search_thread);
  route("GET", "/api/search", http_threads::search_all);
  checked("PUT", "/api/threads/{id}/title", http_threads::rename_thread, token);
  checked("PUT", "/api/threads/{id}/marks", http_marks::set_marks, token);
  route("GET", "/api/prefs", http_marks::get_prefs);
  checked("PUT", "/api/prefs", http_marks::put_prefs, token);
  checked("PUT", "/api/prefs/composer", http_marks::put_composer, token);
  checked("PATCH", "/api/threads/{id}/chips", http_marks::patch_chips, token);
  route("GET", "/api/onboarding", http_onboarding::get_onboarding);
  checked("POST", "/api/onboarding", http_onboarding::post_onboarding, token);
  route("DELETE", "/api/onboarding/samples", http_onboarding::delete_samples);
  route("GET", "/api/browse", http_onboarding::browse);
  route("GET", "/api/cards", http_cards::list_cards);
  checked("POST", "/api/cards", http_cards::post_cards, token);
  checked("POST", "/api/cards/{id}/swipe", http_cards::swipe_card, token);
  checked("POST", "/api/cards/{id}/done", http_cards::mark_done, token);
  checked("PUT", "/api/workspaces", http_marks::put_workspaces, token);
  checked("PUT", "/api/tabs", http_marks::put_tabs, token);
  checked("POST", "/api/threads/{id}/cancel", http_threads::cancel_turn, token);
  checked("POST", "/api/threads/{id}/handoff", http_threads::handoff, token);
  checked("POST", "/api/threads/{id}/surface", http_surface::surface_command, token);
  let_go("POST", "/api/threads/{id}/surface/query", http_surface::surface_query, token);
  checked("POST", "/api/surface/replies/{request_id}", http_surface::surface_reply, token);
  checked("POST", "/api/threads/{id}/uploads", http_attachments::upload, token);
  checked("POST", "/api/uploads/ticket", http_attachments::upload_ticket, token);
  checked("POST", "/api/threads/{id}/uploads/s3", http_attachments::claim_s3_upload, token);
  route("GET", "/api/attachments/{id}", http_attachments::get_attachment);
  route("GET", "/api/events", http_events::events);
  route("GET", "/api/usage", http_usage::get_usage);
  route("GET", "/api/limits", host::get_limits);
  route("GET", "/api/calendar", http_calendar::list_events);
  route("GET", "/api/kg/inbox", kg::list_inbox);
  checked("POST", "/api/kg/inbox", kg::decide_inbox, token);
  checked("POST", "/api/calendar/events", http_calendar::create_event, token);
  checked("PATCH", "/api/calendar/events/{id}", http_calendar::update_event, token);
  route("DELETE", "/api/calendar/events/{id}", http_calendar::delete_event);
  route("GET", "/api/host", host::host_status);
  route("GET", "/api/host/procs", host::host_procs);
  route("GET", "/api/chrome/profiles", http_chrome::list_profiles);
  route("GET", "/api/mac/power", http_power::power_status);
  checked("POST", "/api/mac/power", http_power::power_action, token);
  route("GET", "/api/screen.jpg", http_screen::screenshot);
  checked("POST", "/api/screen/click", http_screen::click, token);
  checked("POST", "/api/screen/type", http_screen::type_text, token);
  checked("POST", "/api/screen/key", http_screen::press_key, token);
  route("GET", "/api/fleet/ws", http_fleet::line::fleet_ws);
  route("GET", "/api/fleet/nodes", http_fleet::line::list_nodes);
  route("GET", "/api/fleet/status", http_fleet::line::fleet_status);
  let_go("POST", "/api/fleet/call", http_fleet::call::post_call, HeadRule::fleet_call);
  checked("POST", "/api/fleet/cordon", http_fleet::claim::post_cordon, op_key);
  route("GET", "/api/fleet/claim", http_fleet::claim::list_claims);
  let_go("POST", "/api/fleet/claim", http_fleet::claim::post_claim, op_key);
  route("GET", "/api/fleet/audit", http_fleet::claim::list_audit);
  route("GET", "/api/fleet/events", http_fleet::claim::fleet_events);
  route("GET", "/api/fleet/fabric", http_fleet::admin::list_fabric);
  checked("POST", "/api/fleet/fabric", http_fleet::admin::enroll, op_key);
  route("DELETE", "/api/fleet/fabric/{node}", http_fleet::admin::decommission);
  route("GET", "/api/fleet/grants", http_fleet::admin::list_grants);
  checked("POST", "/api/fleet/grants", http_fleet::admin::create_grant, op_key);
  route("DELETE", "/api/fleet/grants/{subject}", http_fleet::admin::revoke_grant);
  checked("POST", "/api/fleet/label", http_fleet::admin::set_label, op_key);
  route("GET", "/api/fleet/nodes/{node}", http_fleet::admin::node_detail);
  route("DELETE", "/api/fleet/nodes/{node}", http_fleet::admin::forget_node);
  checked("POST", "/api/fleet/drain", http_fleet::admin::drain, op_key);
  route("GET", "/api/fleet/desired", http_fleet::admin::list_desired);
  checked("PUT", "/api/fleet/desired/{node}", http_fleet::admin::put_desired, op_key);
  route("GET", "/api/adb-port", host::get_adb_port);
  checked("POST", "/api/adb-port", host::put_adb_port, token);
  route("GET", "/api/term", http_terminal::list_terminals);
  checked("POST", "/api/term", http_terminal::open_terminal, HeadRule::terminal);
  route("GET", "/api/term/events", http_terminal::terminal_events);
  checked("PATCH", "/api/term/{id}", http_terminal::rename_terminal, HeadRule::terminal);
  route("DELETE", "/api/term/{id}", http_terminal::close_terminal);
  checked("POST", "/api/term/{id}/ticket", http_terminal::issue_terminal_ticket, HeadRule::terminal);
  route("GET", "/api/term/{id}/ws", http_terminal::terminal_ws);
  route("GET", "/api/console/me", http_console::console_me);
  route("GET", "/api/console/files", http_console::console_files);
  route("GET", "/api/console/audit", http_console::console_audit);
  return r;
}

std::shared_ptr<http::Service> build_router(ApiState state) {
  // The cards worker, the terminal sweep and the fleet membership watch run on the loop: the entry and the
  // assembly, which own it, start them.
  auto shared = std::make_shared<const ApiState>(std::move(state));
  auto cors = http::CorsPolicy::from_env();
  auto callers = [shared](const http::Request& head) { return body_caller(shared->hub_token, head); };
  return std::make_shared<http::Stack>(api_routes(shared), cors, access_guard(shared, cors), std::move(callers));
}

// ---- health and profile ----

boost::asio::awaitable<http::Response> health(const ApiState& state, http::Request&, const http::PathParams&) {
  // Written out directly, keys in sorted order as the JSON writer puts them: the route is polled often.
  std::string body = state.hub_token ? R"({"auth":true,"engine":)" : R"({"auth":false,"engine":)";
  json::append_quoted(body, state.engine_name);
  body += R"(,"now_ms":)";
  body += std::to_string(state.now_ms());
  body += R"(,"ok":true,"version":)";
  json::append_quoted(body, kVersion);
  body += '}';
  co_return http::json_answer(200, std::move(body));
}

boost::asio::awaitable<http::Response> profile(const ApiState& state, http::Request& request,
                                               const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  profile::ProfileFile file = co_await profile::read_profile(state.profile_file);
  co_return http::json_answer(200, json::to_json_text(file));
}

}  // namespace tavrel::adapters::http_api
