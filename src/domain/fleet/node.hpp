#pragma once
// The hub's record of a fleet node and the rules over it: the first frame a node sends (Hello), its endpoints,
// how an endpoint list is settled, how reported attributes are stored, the health conditions, the Pico HID
// routing of input calls and the display labels of well-known device names. Pure: the fleet hub calls these
// under its lock and passes the time in.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::domain::fleet {

// A node counts as reachable while its last beat is younger than this.
inline constexpr std::int64_t kLeaseMs = 30'000;
// The most endpoints a node may hold, and the most attributes of the node itself or of one endpoint.
inline constexpr std::size_t kMaxEndpoints = 1024;
inline constexpr std::size_t kMaxAttrs = 256;
inline constexpr std::string_view kTooManyEndpoints = "엔드포인트는 1024개까지입니다";
inline constexpr std::string_view kTooManyAttrs = "속성은 한 곳에 256개까지입니다";
// The most bytes of attributes a node may hold in all its places together (keys and compact values).
inline constexpr std::size_t kMaxAttrBytes = 1024 * 1024;
inline constexpr std::string_view kNotHello = "첫 말은 hello";
inline constexpr std::string_view kTooManyAttrBytes = "속성은 노드 하나에 1 MiB까지입니다";

// One endpoint a node offers; calls address it by `id` (0 stands for the node itself and is never stored).
struct EndpointInfo {
  std::uint32_t id = 0;
  std::string type;
  std::vector<std::string> clusters;
  std::map<std::string, std::string> labels;
  json::Object attrs;  // set by attribute frames only; never read from a node
  bool operator==(const EndpointInfo&) const = default;
};

// The first frame of a node's line.
struct Hello {
  std::string node;
  std::string os;
  std::vector<std::string> caps;
  std::vector<std::string> taints;
  std::vector<std::string> clusters;
  std::vector<EndpointInfo> endpoints;
  bool operator==(const Hello&) const = default;
};

struct LiveNode {
  std::string node;
  std::string os;  // lower-cased by the Unicode rules
  std::vector<std::string> caps;
  std::vector<std::string> taints;  // the node's own
  std::vector<std::string> held;    // the hub's (cordon, drain ...)
  std::vector<std::string> clusters;
  std::uint32_t inflight = 0;
  std::int64_t beat_ms = 0;  // 0 once the line has ended
  std::int64_t seen_ms = 0;  // the last beat the hub saw before beat_ms went to 0 (0: none)
  json::Object attrs;
  std::map<std::string, std::string> labels;
  std::vector<EndpointInfo> endpoints;  // settled: no id 0, ids strictly increasing
  std::size_t attr_bytes = 0;           // attrs_size() of attrs and of every endpoint's attrs, kept as they change

  // The line is gone (or did not take a call): beat_ms goes to 0, so the node counts as unreachable until its next
  // beat; the beat it had is kept for the views.
  void lose_beat() {
    if (beat_ms != 0) seen_ms = beat_ms;
    beat_ms = 0;
  }
  // The last beat the hub saw, current or from before the line ended; 0 when none.
  std::int64_t last_beat_ms() const { return beat_ms != 0 ? beat_ms : seen_ms; }
  // now - beat_ms < 30,000.
  bool beat_fresh(std::int64_t now_ms) const { return now_ms - beat_ms < kLeaseMs; }
  // Whether one of the own or held taints is exactly `tag`.
  bool has_tag(std::string_view tag) const;
  // Up as the board and the administration show it: a fresh beat and no "unreachable" taint.
  bool up(std::int64_t now_ms) const { return beat_fresh(now_ms) && !has_tag("unreachable"); }
  const EndpointInfo* endpoint(std::uint32_t id) const;
  bool operator==(const LiveNode&) const = default;
};

struct NodeCondition {
  std::string type;
  std::string status;  // "True" or "False"
  std::string reason;
  bool operator==(const NodeCondition&) const = default;
};

// Drops id 0, gives each endpoint the attributes kept for its id (the first of an id takes them), sorts by id
// (stable) and keeps only the first of each id. O(n log n).
std::vector<EndpointInfo> settle_endpoints(std::vector<EndpointInfo> incoming,
                                           const std::map<std::uint32_t, json::Object>& kept);

// A fresh record from a Hello at `now_ms`: os lower-cased, endpoints settled, nothing held, no labels.
LiveNode from_hello(const Hello& hello, std::int64_t now_ms);

// The bytes attributes take: each key and its value's compact text.
std::size_t attrs_size(const json::Object& attrs);

// Replaces the node's endpoints by the settled new list, carrying attributes over by id (the attributes of the
// endpoints that go leave the node's count). A list of more than kMaxEndpoints settled endpoints changes nothing
// and gives kTooManyEndpoints.
std::optional<std::string_view> set_endpoints(LiveNode& node, std::vector<EndpointInfo> incoming);

// Endpoint 0: the node's attrs become exactly `attrs`. Another id: the endpoint (created at its place when
// missing) takes every given key, keeping its others. What would leave more than kMaxAttrs attributes in one
// place, leave the node more than kMaxAttrBytes of attributes, or create an endpoint past kMaxEndpoints, changes
// nothing and gives the refusal's text. An endpoint created in a full vector moves the ones above it, so a node's
// creations cost at most kMaxEndpoints each; the byte count measures only the given values and the ones they
// replace, so every stored byte is measured once in and once out.
std::optional<std::string_view> store_node_map(LiveNode& node, std::uint32_t endpoint, const json::Object& attrs);
// Sets one attribute of the node itself, keeping the byte count (the hub's own settings, never refused).
void set_own_attr(LiveNode& node, const std::string& key, json::Value value);

// The health report of the node detail, five or six entries.
std::vector<NodeCondition> node_conditions(const LiveNode& node, std::int64_t now_ms);

// An invoke of an "input." cluster on a node with a Pico HID device goes out with "hid": "pico" and
// "hid_auto": true; none when the arguments stay as they are.
std::optional<json::Value> hid_route(const LiveNode& node, bool is_invoke, const json::Value& args);

// Gives a well-known device name its "name" label (and "order" unless one is there) when the node has no "name"
// label yet; true when it changed the labels.
bool seed_kind_labels(std::map<std::string, std::map<std::string, std::string>>& labels, std::string_view node);

json::Value to_value(const EndpointInfo& endpoint);
json::Value to_value(const LiveNode& node);
json::Value to_value(const NodeCondition& condition);
json::Value endpoints_value(const std::vector<EndpointInfo>& endpoints);

// Reads the first frame of a line (one JSON text; a key twice or a wrong type refuses it). The endpoint count is
// checked by the caller against kMaxEndpoints once settled (from_hello). The refusal's text names the first field
// of the wrong kind and the kind it must be ("hello 의 caps 꼴이 틀립니다(텍스트 배열이어야 합니다)"), or an
// endpoint's missing id ("hello 의 endpoints[0].id 가 없습니다(…)"), else it is kNotHello.
std::expected<Hello, std::string> read_hello(std::string_view text);
// Reads an endpoint list from an endpoints frame's value; none when it does not read.
std::optional<std::vector<EndpointInfo>> read_endpoints(const json::Value& value);

}  // namespace tavrel::domain::fleet
