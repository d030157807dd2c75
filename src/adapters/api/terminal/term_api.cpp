#include "adapters/api/terminal/term_api.hpp"

#include <algorithm>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/http/guard/token_guard.hpp"
#include "app/terminal/sweeper.hpp"
#include "support/core/crypto.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_terminal {
namespace {

bool is_bare_origin(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("http://")) {
    rest = s.substr(7);
  } else if (s.starts_with("https://")) {
    rest = s.substr(8);
  } else {
    return false;
  }
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
        c == '\v') {
      return false;
    }
  }
  // A blank of any kind after the scheme, not only the ASCII ones.
  std::size_t i = 0;
  while (i < rest.size()) {
    if (text::is_white_space(text::next_char(rest, i))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> direct_origins(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = value.find(',', start);
    std::string_view piece = text::trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    if (is_bare_origin(piece)) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool terminal_enabled(const settings::EnvLookup& env) {
  auto value = settings::env_var("TAVREL_TERMINAL", env);
  return !(value && *value == "0");
}

TermApi::TermApi(std::vector<std::string> direct, std::shared_ptr<app::terminal::TerminalService> terminals,
                 bool enabled, TermTimings timings)
    : direct_(std::move(direct)), terminals_(std::move(terminals)), enabled_(enabled), timings_(timings) {}

TermApi::~TermApi() { sweeper_.abort(); }

std::shared_ptr<TermApi> TermApi::create(std::shared_ptr<app::terminal::TerminalService> terminals, bool enabled,
                                         const settings::EnvLookup& env, TermTimings timings) {
  std::vector<std::string> direct;
  if (auto value = settings::env_var("TAVREL_TERM_DIRECT", env)) direct = direct_origins(*value);
  return std::shared_ptr<TermApi>(new TermApi(std::move(direct), std::move(terminals), enabled, timings));
}

void TermApi::start_sweeper(const boost::asio::any_io_executor& executor) {
  sweeper_ = app::terminal::start_sweeper(executor, terminals_, timings_.sweep_every);
}

// ---- the owner gate ----

bool is_owner(const http_api::ApiState& state, const http::Request& request) {
  const http::Headers& headers = request.headers;
  if (http_api::hq_ops_matches(state, headers)) return false;
  if (!state.hub_token) return http_api::unproxied_loopback(request);
  const std::string key = http_api::bearer_value(headers).value_or("");
  if (crypto::constant_time_equal(key, *state.hub_token)) {
    return !http_api::via_tunnel(headers) || token_guard::tunnel_master_enabled(state.env);
  }
  if (const auto* verified = http_api::verified_credential(state, request)) {
    return verified->kind == token_guard::CredentialKind::device && verified->token == key;
  }
  auto signed_check = http_api::signed_token(state, key);
  return signed_check && signed_check->device().has_value();
}

namespace {

// A signed token as its Bearer that the identity in force no longer lets in (taken back, its pairing or identity
// gone, its issuer's keys replaced): the 401 every route gives it, which tells its client to pair again, rather
// than the owner gate's 403.
std::optional<http::Response> taken_back_refusal(const http_api::ApiState& state, const http::Request& request) {
  if (!state.hub_token) return std::nullopt;
  auto key = http_api::bearer_value(request.headers);
  if (!key || std::count(key->begin(), key->end(), '.') != 2) return std::nullopt;
  if (crypto::constant_time_equal(*key, *state.hub_token)) return std::nullopt;
  auto allowed = http_api::require_token(state, request.headers, std::nullopt, http_api::QueryToken::view,
                                         http_api::verified_credential(state, request));
  if (allowed || allowed.error().kind != ErrorKind::unauthorized) return std::nullopt;
  return http_api::error_answer(allowed.error());
}

}  // namespace

std::expected<std::shared_ptr<TermApi>, http::Response> terminal_gate(const http_api::ApiState& state,
                                                                      const http::Request& request) {
  auto api = state.terminal;
  if (!api || !api->enabled()) return std::unexpected(http_api::json_error(404, kSwitchedOff));
  if (!is_owner(state, request)) {
    if (auto refusal = taken_back_refusal(state, request)) return std::unexpected(std::move(*refusal));
    http_api::record_denial(state, request.headers, kNotOwnerReason);
    return std::unexpected(http_api::json_error(403, kNotOwner));
  }
  return api;
}

std::expected<std::shared_ptr<TermApi>, http::Response> socket_gate(const http_api::ApiState& state,
                                                                    const http::Request& request,
                                                                    const std::string& session_id,
                                                                    const std::optional<std::string>& ticket,
                                                                    std::int64_t now_ms,
                                                                    std::optional<app::terminal::TermTicket>* spent) {
  auto api = state.terminal;
  if (!api || !api->enabled()) return std::unexpected(http_api::json_error(404, kSwitchedOffSocket));
  std::optional<app::terminal::TermTicket> taken;
  if (ticket) taken = api->tickets().spend_ticket(*ticket, session_id, now_ms);
  const bool ticketed = taken.has_value();
  if (spent) *spent = std::move(taken);
  if (!ticketed && !is_owner(state, request)) {
    if (auto refusal = taken_back_refusal(state, request)) return std::unexpected(std::move(*refusal));
    http_api::record_denial(state, request.headers, kNoTicketReason);
    return std::unexpected(http_api::json_error(403, kNoTicket));
  }
  return api;
}

http::Response service_error(app::terminal::TermError error) {
  switch (error) {
    case app::terminal::TermError::not_found: return http_api::json_error(404, "없는 터미널이에요");
    case app::terminal::TermError::closed: return http_api::json_error(410, "닫힌 터미널이에요");
    case app::terminal::TermError::ahead: return http_api::json_error(400, "since 가 허브보다 앞서요");
  }
  return http_api::json_error(500, "터미널 오류");
}

}  // namespace tavrel::adapters::http_terminal
