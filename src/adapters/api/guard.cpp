// The access guard: the layer every request but OPTIONS passes before the routes.
#include "adapters/api/guard.hpp"

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/api.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/terminal/term_api.hpp"
#include "adapters/audit/console.hpp"
#include "adapters/http/console_roles.hpp"
#include "adapters/http/signed_tokens.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_api {
namespace {

constexpr std::string_view kForeignPage = "다른 출처의 페이지에서 온 요청은 받지 않아요";
constexpr std::string_view kHqOpsOff = "이 허브는 본사 원격 점검을 꺼 두었습니다(TAVREL_HQ_OPS=0)";

// Whether a request comes from a page the hub does not know: it names an Origin that is neither allowed by the
// CORS policy nor the hub's own. Browsers send such "simple" requests without asking first.
bool from_foreign_page(const http::Request& request, const http::CorsPolicy& cors) {
  auto origin = request.headers.get("origin");
  if (!origin) return false;
  if (cors.any_origin()) return false;
  for (const auto& allowed : cors.origins()) {
    if (allowed == *origin) return false;
  }
  auto host = request.headers.get("host");
  return !(host && http::is_own_origin(*origin, *host));
}

boost::asio::awaitable<void> record(const ApiState& state, const domain::console::User& user,
                                    const http::Request& request, unsigned status) {
  if (!state.console_audit) co_return;
  // NOTE: the write is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto write = audit::append_on_pool(state.console_audit, user, request.method,
                                     request.path.empty() ? std::string("/") : request.path,
                                     client_ip(request.headers), std::max<std::int64_t>(state.now_ms(), 0),
                                     static_cast<std::uint16_t>(status));
  co_await std::move(write);
}

boost::asio::awaitable<http::Response> answer(http::Response response) { co_return response; }

// The rest of the stack, with whatever long-lived answer it gives held by the credential the request was let in
// by: no route opens a stream or a socket unwatched.
boost::asio::awaitable<http::Response> held_open(std::shared_ptr<const ApiState> state, http::Request& request,
                                                 const http::Next& next) {
  http::Response response = co_await next(request);
  co_return hold_open(*state, request, std::move(response));
}

// The signed token `token` (the request's Bearer, else its query's) as what the request is held by, not verified
// (none for any other token, or on a hub without a token).
void held_by_unverified(const ApiState& state, http::Request& request, const std::string& token) {
  if (auto credential = signed_credential(state, request.headers, token)) {
    credential->checked = nullptr;
    request.extensions.insert(HeldBy{std::move(credential)});
  }
}

// A request that carries a console-user token of this hub: held to the role table, marked for the fleet gates
// when an ops user opens a fleet route, and recorded in the console audit log.
boost::asio::awaitable<http::Response> serve_console_user(std::shared_ptr<const ApiState> state,
                                                          domain::console::User user, http::Request& request,
                                                          const http::Next& next) {
  const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  if (!http::role_allows(user.role, request.method, path)) {
    co_await record(*state, user, request, 403);
    co_return json_error(403, token_guard::refusal_text(token_guard::TokenRefusal::role_forbidden));
  }
  bool mark = false;
  if (user.role == domain::console::Role::ops && path.starts_with("/api/fleet/")) {
    if (!http::hq_ops_enabled(state->env)) {
      co_await record(*state, user, request, 403);
      co_return json_error(403, kHqOpsOff);
    }
    mark = true;
  }
  request.extensions.insert(user);
  if (mark) request.headers.set("x-tavrel-hq-ops", state->access->hq_ops_secret);
  http::Response response = co_await held_open(state, request, next);
  co_await record(*state, user, request, response.status);
  co_return response;
}

}  // namespace

http::Guard access_guard(std::shared_ptr<const ApiState> state) {
  return access_guard(std::move(state), http::CorsPolicy::parse(std::nullopt));
}

http::HeadCheck head_check(std::shared_ptr<const ApiState> state, HeadRule rule) {
  return [state = std::move(state), rule](const http::Request& request) -> std::optional<http::Response> {
    // Without a hub token the access guard serves the owner at this machine alone: anyone else gets its 401 from
    // the head, so that a body the guard would refuse is never read.
    if (!state->hub_token) {
      if (unproxied_loopback(request)) return std::nullopt;
      return json_error(401, kTokenNeeded);
    }
    if (auto identity = state->hub_identity()) {
      if (std::string token = presented_token(request); http::console_shaped(token)) {
        auto user = token_guard::check_console_user(*identity, token, state->now_seconds());
        if (user) return std::nullopt;
        if (user.error() != token_guard::TokenRefusal::key_mismatch) {
          return json_error(token_guard::refusal_status(user.error()), token_guard::refusal_text(user.error()));
        }
      }
    }
    switch (rule) {
      case HeadRule::hub_token:
        return refused(*state, request);
      case HeadRule::op_key:
        return http_fleet::auth::require_op_key(*state, request);
      case HeadRule::fleet_call: {
        auto auth = http_fleet::auth::authorize_call(*state, request);
        if (auto* refused = std::get_if<http_fleet::auth::Refusal>(&auth)) {
          return json_error(refused->status, refused->text);
        }
        return std::nullopt;
      }
      case HeadRule::terminal: {
        auto gate = http_terminal::terminal_gate(*state, request);
        if (!gate) return std::move(gate.error());
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
}

http::Guard access_guard(std::shared_ptr<const ApiState> state, http::CorsPolicy cors) {
  return [state = std::move(state), cors = std::move(cors)](
             http::Request& request, const http::Next& next) -> boost::asio::awaitable<http::Response> {
    request.headers.remove("x-tavrel-hq-ops");
    // Without a hub token only the owner at this machine is served: a loopback peer of the hub's own user that
    // named a loopback host and did not come through the tunnel or another proxy (another user of the machine is
    // not the owner). Every other caller needs a token, so an open
    // hub is never reachable from other devices. Nor from a foreign page in the owner's own browser, which can
    // send a form or an upload without a preflight. Health stays open, as it is with a token. With a token
    // nothing of this applies: a Bearer call from a page always needs a preflight.
    if (!state->hub_token && request.path != "/api/health") {
      if (!unproxied_loopback(request)) return answer(json_error(401, kTokenNeeded));
      if (from_foreign_page(request, cors)) return answer(json_error(403, kForeignPage));
    }
    auto identity = state->hub_identity();
    std::string token = presented_token(request);
    // Whatever route opens a long-lived answer goes through held_open: one that puts a credential of its own in
    // HeldBy (a terminal ticket's) is watched by that. A signed token that does not hold here is still what its
    // request is held by, unverified: an identity that lets it in by the time its route looks (a pairing just
    // written) has whatever it opens watched, checked again by the watch.
    if (!identity) {
      held_by_unverified(*state, request, token);
      return held_open(state, request, next);
    }
    // A signed token is verified here, once for the request: its handler's check and whatever it opens take this
    // verdict (HeldBy), and every long-lived answer it opens is watched by it.
    const std::int64_t now = state->now_seconds();
    if (http::console_shaped(token)) {
      auto user = token_guard::check_console_user(*identity, token, now);
      if (user) {
        if (state->hub_token) {
          request.extensions.insert(HeldBy{token_guard::SignedCredential{
              token_guard::CredentialKind::console_user, token, now, user->id, identity}});
        }
        return serve_console_user(state, std::move(*user), request, next);
      }
      if (user.error() != token_guard::TokenRefusal::key_mismatch) {
        return answer(json_error(token_guard::refusal_status(user.error()), token_guard::refusal_text(user.error())));
      }
    }
    // Not a console-user token of this hub's issuer (a device token, say): the handler's check decides, and takes
    // the verdict of a device token from here.
    if (auto device = verified_device(*state, token)) {
      request.extensions.insert(HeldBy{std::move(device)});
    } else {
      held_by_unverified(*state, request, token);
    }
    return held_open(state, request, next);
  };
}

}  // namespace tavrel::adapters::http_api
