#include "adapters/api/fleet/auth.hpp"

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/hub.hpp"
#include "support/core/crypto.hpp"
#include "support/core/file_read.hpp"
#include "support/core/json/record.hpp"
#include "support/core/settings.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_fleet::auth {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<Refusal> ops_gate(const http_api::ApiState& state, const http::Request& request) {
  if (http_api::hq_ops_matches(state, request.headers) || http_api::loopback_outside_tunnel(request)) {
    return std::nullopt;
  }
  if (settings::env_var("TAVREL_FLEET_REMOTE", state.env) == "1") return std::nullopt;
  http_api::record_denial(state, request.headers, "터널로 온 조작");
  return Refusal{403, std::string(kRemoteRefused)};
}

std::optional<std::filesystem::path> fleet_folder(const http_api::ApiState& state) {
  if (!state.fleet_audit_path) return std::nullopt;
  return state.fleet_audit_path->parent_path();
}

bool op_key_ok(const http_api::ApiState& state, const http::Request& request) {
  if (http_api::hq_ops_matches(state, request.headers)) return true;
  if (auto folder = fleet_folder(state)) {
    if (auto content = read_text(*folder / "fleet-op.key")) {
      std::string_view key = text::trim(*content);
      if (!key.empty()) {
        std::string presented = http_api::bearer_value(request.headers).value_or("");
        return !presented.empty() && crypto::constant_time_equal(presented, key);
      }
    }
  }
  return static_cast<bool>(http_api::require_master_token(state, request.headers));
}

std::string op_key_needed_text(const http_api::ApiState& state) {
  const std::filesystem::path folder = fleet_folder(state).value_or(settings::data_dir(state.env));
  return "fleet 조작 열쇠가 필요합니다(" + (folder / "fleet-op.key").string() + ")";
}

std::optional<http::Response> require_op_key(const http_api::ApiState& state, const http::Request& request) {
  if (auto refused = ops_gate(state, request)) return http_api::json_error(refused->status, refused->text);
  if (op_key_ok(state, request)) return std::nullopt;
  http_api::record_denial(state, request.headers, kOpKeyMismatch);
  return http_api::json_error(401, op_key_needed_text(state));
}

CallAuth authorize_call(const http_api::ApiState& state, const http::Request& request) {
  if (auto refused = ops_gate(state, request)) return *refused;
  if (op_key_ok(state, request)) return Operator{};
  if (std::string token = http_api::bearer_value(request.headers).value_or(""); !token.empty() && state.fleet) {
    const std::string hash = crypto::sha256_hex(token);
    auto hub = state.fleet->lock_state();
    for (const auto& [subject, grant] : hub->fleet.grants) {
      if (crypto::constant_time_equal(grant.token_sha256, hash)) return grant;
    }
  }
  http_api::record_denial(state, request.headers, kOpKeyMismatch);
  return Refusal{401, op_key_needed_text(state)};
}

std::map<std::string, std::string> load_fleet_keys(const http_api::ApiState& state) {
  std::filesystem::path path;
  if (auto set = settings::env_var("TAVREL_FLEET_KEYS", state.env)) {
    path = *set;
  } else if (auto folder = fleet_folder(state)) {
    path = *folder / "fleet-keys.json";
  } else {
    path = settings::data_dir(state.env) / "fleet-keys.json";
  }
  auto content = read_text(path);
  if (!content) return {};
  auto keys = json::from_json_text<std::map<std::string, std::string>>(*content);
  if (!keys) return {};
  return std::move(*keys);
}

bool keys_file_has(const http_api::ApiState& state, std::string_view node) {
  return load_fleet_keys(state).contains(std::string(node));
}

std::optional<std::string> verify_device_key(const std::map<std::string, std::string>& keys, fleet::FleetHub& hub,
                                             std::string_view key) {
  if (key.empty()) return std::nullopt;
  auto state = hub.lock_state();
  for (const auto& [node, value] : keys) {
    if (value.empty() || !crypto::constant_time_equal(value, key)) continue;
    if (!state->fleet.fabric.contains(node)) return node;
    break;
  }
  const std::string hash = crypto::sha256_hex(key);
  for (const auto& [node, entry] : state->fleet.fabric) {
    if (crypto::constant_time_equal(entry.cred_sha256, hash)) return node;
  }
  return std::nullopt;
}

}  // namespace tavrel::adapters::http_fleet::auth
