#pragma once
// The access gates of the fleet routes and the device-key check of the node line. Four kinds of callers: the
// operator at this machine (http_api::loopback_outside_tunnel), optionally proven by fleet-op.key; an HQ
// operator, whose request the access guard marks with the per-process secret header x-tavrel-hq-ops
// (http_api::hq_ops_matches); a grant holder (call route only); and a node with a device key. Every refusal of a
// gate leaves a denial line in the fleet audit log (http_api::record_denial).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "domain/fleet/access.hpp"

namespace tavrel::adapters::fleet {
class FleetHub;
}

namespace tavrel::adapters::http_fleet::auth {

inline constexpr std::string_view kRemoteRefused = "fleet 조작은 맥미니 안에서만 합니다(밖에서 열려면 TAVREL_FLEET_REMOTE=1)";
inline constexpr std::string_view kOpKeyMismatch = "조작 열쇠 불일치";

struct Refusal {
  unsigned status = 0;
  std::string text;
};

// HQ-ops header, a local request or TAVREL_FLEET_REMOTE "1"; otherwise 403 after a denial line.
std::optional<Refusal> ops_gate(const http_api::ApiState& state, const http::Request& request);
// HQ-ops header; else the fleet-op.key (beside the audit log) as Bearer value when the file holds a key; else the
// hub token check. No side effects of its own.
bool op_key_ok(const http_api::ApiState& state, const http::Request& request);
// The refusal of a missing or wrong operator key, naming the key file this hub reads: "fleet 조작 열쇠가
// 필요합니다({folder}/fleet-op.key)", the folder being that of the audit log (the data folder), else the data folder.
std::string op_key_needed_text(const http_api::ApiState& state);
// Both gates of an operator route; the ready JSON error answer of a refusal.
std::optional<http::Response> require_op_key(const http_api::ApiState& state, const http::Request& request);

struct Operator {};
using CallAuth = std::variant<Operator, domain::fleet_access::Grant, Refusal>;
// The call route's gate: the operator, or the holder of a grant token.
CallAuth authorize_call(const http_api::ApiState& state, const http::Request& request);

// The folder of the fleet audit log (and of fleet-op.key and, by default, fleet-keys.json); none without a log.
std::optional<std::filesystem::path> fleet_folder(const http_api::ApiState& state);
// fleet-keys.json: node name -> device key, read anew on every call; empty on any failure.
std::map<std::string, std::string> load_fleet_keys(const http_api::ApiState& state);
bool keys_file_has(const http_api::ApiState& state, std::string_view node);
// The node a presented device key belongs to: a keys-file key (unless the node is enrolled), else the device
// token of an enrolled node.
std::optional<std::string> verify_device_key(const std::map<std::string, std::string>& keys, fleet::FleetHub& hub,
                                             std::string_view key);

}  // namespace tavrel::adapters::http_fleet::auth
