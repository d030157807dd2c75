#pragma once
// What the fleet keeps across restarts: the taints the hub holds on nodes, node labels, desired attributes, the
// enrolled nodes, the grants and the names of removed nodes. Maps are ordered by byte-wise key comparison.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/fleet/access_json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::domain::fleet {

// One enrolled node.
struct FabricEntry {
  std::string cred_sha256;  // SHA-256 of the device token, 64 lower-case hex digits
  std::string os;
  std::int64_t joined_ms = 0;
  bool operator==(const FabricEntry&) const = default;
};

struct FleetState {
  std::map<std::string, std::vector<std::string>> held;
  std::map<std::string, std::map<std::string, std::string>> labels;
  std::map<std::string, std::map<std::string, json::Value>> desired;
  std::map<std::string, FabricEntry> fabric;
  std::map<std::string, fleet_access::Grant> grants;
  std::vector<std::string> removed;  // ascending, no repeats
  bool operator==(const FleetState&) const = default;
};

// Reads the file form: missing members are empty; `removed` comes back sorted without repeats.
json::ReadResult<FleetState> read_state(std::string_view text);
// The file form: two-space indented, members in declaration order, nothing after the closing brace.
std::string write_state(const FleetState& state);

// `removed` kept sorted and unique.
bool is_removed(const FleetState& state, std::string_view node);
void mark_removed(FleetState& state, std::string_view node);
bool unmark_removed(FleetState& state, std::string_view node);

}  // namespace tavrel::domain::fleet

template <>
struct tavrel::json::Describe<tavrel::domain::fleet::FabricEntry> {
  using T = tavrel::domain::fleet::FabricEntry;
  static constexpr std::string_view name = "FabricEntry";
  static constexpr auto fields = std::tuple{
      json::field("cred_sha256", &T::cred_sha256),
      json::field("os", &T::os),
      json::field("joined_ms", &T::joined_ms),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet::FabricEntry)

template <>
struct tavrel::json::Describe<tavrel::domain::fleet::FleetState> {
  using T = tavrel::domain::fleet::FleetState;
  static constexpr std::string_view name = "FleetState";
  static constexpr auto fields = std::tuple{
      json::field("held", &T::held, json::with_default),
      json::field("labels", &T::labels, json::with_default),
      json::field("desired", &T::desired, json::with_default),
      json::field("fabric", &T::fabric, json::with_default),
      json::field("grants", &T::grants, json::with_default),
      json::field("removed", &T::removed, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet::FleetState)
