#include "domain/fleet/node.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "support/core/json/record.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain::fleet::wire {

// The forms a node sends; an endpoint's attributes are never taken from a node.
struct EndpointIn {
  std::uint32_t id = 0;
  std::string type;
  std::vector<std::string> clusters;
  std::map<std::string, std::string> labels;
};

struct HelloIn {
  std::string node;
  std::string os;
  std::vector<std::string> caps;
  std::vector<std::string> taints;
  std::vector<std::string> clusters;
  std::vector<EndpointIn> endpoints;
};

}  // namespace tavrel::domain::fleet::wire

template <>
struct tavrel::json::Describe<tavrel::domain::fleet::wire::EndpointIn> {
  using T = tavrel::domain::fleet::wire::EndpointIn;
  static constexpr std::string_view name = "EndpointInfo";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("type", &T::type, json::with_default),
      json::field("clusters", &T::clusters, json::with_default),
      json::field("labels", &T::labels, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet::wire::EndpointIn)
TAVREL_JSON_DEFINE(tavrel::domain::fleet::wire::EndpointIn)

template <>
struct tavrel::json::Describe<tavrel::domain::fleet::wire::HelloIn> {
  using T = tavrel::domain::fleet::wire::HelloIn;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{
      json::field("node", &T::node),
      json::field("os", &T::os),
      json::field("caps", &T::caps, json::with_default),
      json::field("taints", &T::taints, json::with_default),
      json::field("clusters", &T::clusters, json::with_default),
      json::field("endpoints", &T::endpoints, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::fleet::wire::HelloIn)
TAVREL_JSON_DEFINE(tavrel::domain::fleet::wire::HelloIn)

namespace tavrel::domain::fleet {
namespace {

struct DeviceKind {
  std::string_view node;
  std::string_view name;
  std::string_view order;
};

constexpr std::array<DeviceKind, 8> kDeviceKinds = {{
    {"office", "사무실", "0"},
    {"macmini", "맥미니", "10"},
    {"macbook", "맥북", "20"},
    {"windows", "윈도우", "30"},
    {"fold7", "폴드7", "40"},
    {"iphone", "아이폰", "50"},
    {"ipad", "아이패드", "60"},
    {"pi", "파이", "70"},
}};

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

std::vector<EndpointInfo> from_wire(std::vector<wire::EndpointIn> in) {
  std::vector<EndpointInfo> out;
  out.reserve(in.size());
  for (auto& e : in) out.push_back(EndpointInfo{e.id, std::move(e.type), std::move(e.clusters), std::move(e.labels), {}});
  return out;
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

json::Value text_map(const std::map<std::string, std::string>& map) {
  json::Object out;
  for (const auto& [k, v] : map) out.emplace(k, json::Value(v));
  return json::Value(std::move(out));
}

}  // namespace

bool LiveNode::has_tag(std::string_view tag) const { return contains(taints, tag) || contains(held, tag); }

const EndpointInfo* LiveNode::endpoint(std::uint32_t id) const {
  auto it = std::lower_bound(endpoints.begin(), endpoints.end(), id,
                             [](const EndpointInfo& e, std::uint32_t v) { return e.id < v; });
  return it != endpoints.end() && it->id == id ? &*it : nullptr;
}

std::vector<EndpointInfo> settle_endpoints(std::vector<EndpointInfo> incoming,
                                           const std::map<std::uint32_t, json::Object>& kept) {
  std::erase_if(incoming, [](const EndpointInfo& e) { return e.id == 0; });
  // Stable: the first of an id in the given order stays, and it is the one that takes the kept attributes.
  std::stable_sort(incoming.begin(), incoming.end(),
                   [](const EndpointInfo& a, const EndpointInfo& b) { return a.id < b.id; });
  incoming.erase(std::unique(incoming.begin(), incoming.end(),
                             [](const EndpointInfo& a, const EndpointInfo& b) { return a.id == b.id; }),
                 incoming.end());
  for (auto& e : incoming) {
    e.attrs.clear();
    if (auto it = kept.find(e.id); it != kept.end()) e.attrs = it->second;
  }
  return incoming;
}

LiveNode from_hello(const Hello& hello, std::int64_t now_ms) {
  LiveNode n;
  n.node = hello.node;
  n.os = text::to_lower(hello.os);
  n.caps = hello.caps;
  n.taints = hello.taints;
  n.clusters = hello.clusters;
  n.beat_ms = now_ms;
  n.endpoints = settle_endpoints(hello.endpoints, {});
  return n;
}

namespace {

std::size_t value_size(const json::Value& v) {
  std::string text;
  json::write(text, v);
  return text.size();
}

// The count less `out`, never below 0.
std::size_t less(std::size_t count, std::size_t out) { return out > count ? 0 : count - out; }

}  // namespace

std::size_t attrs_size(const json::Object& attrs) {
  std::size_t n = 0;
  for (const auto& [k, v] : attrs) n += k.size() + value_size(v);
  return n;
}

std::optional<std::string_view> set_endpoints(LiveNode& node, std::vector<EndpointInfo> incoming) {
  std::map<std::uint32_t, json::Object> kept;
  for (const auto& e : node.endpoints) kept.emplace(e.id, e.attrs);
  auto settled = settle_endpoints(std::move(incoming), kept);
  if (settled.size() > kMaxEndpoints) return kTooManyEndpoints;
  // The endpoints that go take their attributes with them.
  std::size_t gone = 0;
  for (const auto& e : node.endpoints) {
    auto still = std::lower_bound(settled.begin(), settled.end(), e.id,
                                  [](const EndpointInfo& s, std::uint32_t v) { return s.id < v; });
    if (still == settled.end() || still->id != e.id) gone += attrs_size(e.attrs);
  }
  node.attr_bytes = less(node.attr_bytes, gone);
  node.endpoints = std::move(settled);
  return std::nullopt;
}

std::optional<std::string_view> store_node_map(LiveNode& node, std::uint32_t endpoint, const json::Object& attrs) {
  if (endpoint == 0) {
    if (attrs.size() > kMaxAttrs) return kTooManyAttrs;
    const std::size_t bytes = less(node.attr_bytes, attrs_size(node.attrs)) + attrs_size(attrs);
    if (bytes > kMaxAttrBytes) return kTooManyAttrBytes;
    node.attrs = attrs;
    node.attr_bytes = bytes;
    return std::nullopt;
  }
  auto it = std::lower_bound(node.endpoints.begin(), node.endpoints.end(), endpoint,
                             [](const EndpointInfo& e, std::uint32_t v) { return e.id < v; });
  const bool missing = it == node.endpoints.end() || it->id != endpoint;
  std::size_t count = missing ? 0 : it->attrs.size();
  std::size_t in = 0;
  std::size_t out = 0;
  for (const auto& [k, v] : attrs) {
    in += k.size() + value_size(v);
    const json::Value* old = nullptr;
    if (!missing) {
      if (auto found = it->attrs.find(k); found != it->attrs.end()) old = &found->second;
    }
    if (old) {
      out += k.size() + value_size(*old);
    } else {
      ++count;
    }
  }
  if (count > kMaxAttrs) return kTooManyAttrs;
  const std::size_t bytes = less(node.attr_bytes, out) + in;
  if (bytes > kMaxAttrBytes) return kTooManyAttrBytes;
  if (missing) {
    if (node.endpoints.size() >= kMaxEndpoints) return kTooManyEndpoints;
    it = node.endpoints.insert(it, EndpointInfo{endpoint, {}, {}, {}, {}});
  }
  for (const auto& [k, v] : attrs) it->attrs[k] = v;
  node.attr_bytes = bytes;
  return std::nullopt;
}

void set_own_attr(LiveNode& node, const std::string& key, json::Value value) {
  auto old = node.attrs.find(key);
  const std::size_t out = old == node.attrs.end() ? 0 : key.size() + value_size(old->second);
  node.attr_bytes = less(node.attr_bytes, out) + key.size() + value_size(value);
  node.attrs[key] = std::move(value);
}

std::vector<NodeCondition> node_conditions(const LiveNode& node, std::int64_t now_ms) {
  const bool fresh = node.beat_fresh(now_ms);
  std::vector<NodeCondition> out;
  if (!fresh) {
    out.push_back({"Ready", "False", "LeaseExpired"});
  } else if (node.has_tag("unreachable")) {
    out.push_back({"Ready", "False", "DeviceUnreachable"});
  } else {
    out.push_back({"Ready", "True", "AgentReady"});
  }
  out.push_back(fresh ? NodeCondition{"Reachable", "True", "LeaseFresh"} : NodeCondition{"Reachable", "False", "LeaseExpired"});
  out.push_back(node.held.empty() ? NodeCondition{"Schedulable", "True", "NotCordoned"}
                                  : NodeCondition{"Schedulable", "False", "Held(" + joined(node.held) + ")"});
  out.push_back(node.has_tag("low-battery") ? NodeCondition{"BatteryPressure", "True", "LowBattery"}
                                            : NodeCondition{"BatteryPressure", "False", "BatteryOk"});
  if (node.inflight != 0) {
    out.push_back({"Busy", "True", "Inflight(" + std::to_string(node.inflight) + ")"});
  } else if (node.has_tag("busy")) {
    out.push_back({"Busy", "True", "BusyTaint"});
  } else {
    out.push_back({"Busy", "False", "Idle"});
  }
  bool reported = false;
  std::vector<std::string> required, optional;
  for (const auto& [key, value] : node.attrs) {
    if (!key.starts_with("perm.") || !value.is_string()) continue;
    reported = true;
    if (value.as_string() != "denied") continue;
    std::string name = key.substr(5);
    (name == "accessibility" || name == "screen" ? required : optional).push_back(std::move(name));
  }
  if (reported) {
    if (!required.empty()) {
      out.push_back({"PermissionsGranted", "False", "Missing(" + joined(required) + ")"});
    } else if (!optional.empty()) {
      out.push_back({"PermissionsGranted", "True", "OptionalMissing(" + joined(optional) + ")"});
    } else {
      out.push_back({"PermissionsGranted", "True", "AllGranted"});
    }
  }
  return out;
}

std::optional<json::Value> hid_route(const LiveNode& node, bool is_invoke, const json::Value& args) {
  if (!is_invoke || !args.is_object()) return std::nullopt;
  const json::Value* cluster = args.find("cluster");
  if (!cluster || !cluster->is_string() || !cluster->as_string().starts_with("input.")) return std::nullopt;
  if (args.contains("hid")) return std::nullopt;
  auto label = node.labels.find("hid");
  if (label == node.labels.end() || label->second != "pico") return std::nullopt;
  auto attr = node.attrs.find("pico");
  if (attr == node.attrs.end() || attr->second != json::Value(true)) return std::nullopt;
  json::Value out = args;
  out["hid"] = "pico";
  out["hid_auto"] = true;
  return out;
}

bool seed_kind_labels(std::map<std::string, std::map<std::string, std::string>>& labels, std::string_view node) {
  auto kind = std::find_if(kDeviceKinds.begin(), kDeviceKinds.end(), [&](const DeviceKind& k) { return k.node == node; });
  if (kind == kDeviceKinds.end()) return false;
  auto it = labels.find(std::string(node));
  if (it != labels.end() && it->second.contains("name")) return false;
  auto& map = labels[std::string(node)];
  map["name"] = std::string(kind->name);
  map.try_emplace("order", std::string(kind->order));
  return true;
}

json::Value to_value(const EndpointInfo& e) {
  return json::Value::object({{"attrs", json::Value(e.attrs)},
                              {"clusters", texts(e.clusters)},
                              {"id", e.id},
                              {"labels", text_map(e.labels)},
                              {"type", e.type}});
}

json::Value endpoints_value(const std::vector<EndpointInfo>& endpoints) {
  json::Array out;
  out.reserve(endpoints.size());
  for (const auto& e : endpoints) out.push_back(to_value(e));
  return json::Value(std::move(out));
}

json::Value to_value(const LiveNode& n) {
  return json::Value::object({{"attrs", json::Value(n.attrs)},
                              {"beat_ms", static_cast<long long>(n.beat_ms)},
                              {"caps", texts(n.caps)},
                              {"clusters", texts(n.clusters)},
                              {"endpoints", endpoints_value(n.endpoints)},
                              {"held", texts(n.held)},
                              {"inflight", n.inflight},
                              {"labels", text_map(n.labels)},
                              {"node", n.node},
                              {"os", n.os},
                              {"taints", texts(n.taints)}});
}

json::Value to_value(const NodeCondition& c) {
  return json::Value::object({{"reason", c.reason}, {"status", c.status}, {"type", c.type}});
}

namespace {

constexpr std::string_view kMustBeText = "텍스트여야 합니다";
constexpr std::string_view kMustBeTexts = "텍스트 배열이어야 합니다";

struct FieldRule {
  std::string_view key;
  std::string_view must;
  bool (*fits)(const json::Value&);
  bool required = false;  // named when it is missing (the Hello's own node and os are not: without them it is none)
};

// A field of a Hello that keeps it from reading: its path, what it must be, and whether it is missing rather than
// of another kind.
struct Fault {
  std::string path;
  std::string must;
  bool missing = false;
};

bool is_text(const json::Value& v) { return v.is_string(); }
bool is_texts(const json::Value& v) {
  return v.is_array() && std::ranges::all_of(v.as_array(), [](const json::Value& e) { return e.is_string(); });
}
bool is_id(const json::Value& v) { return v.kind() == json::Value::Kind::u64 && v.as_u64() <= 0xFFFF'FFFFu; }
bool is_text_map(const json::Value& v) {
  return v.is_object() && std::ranges::all_of(v.as_object(), [](const auto& kv) { return kv.second.is_string(); });
}

// The fields of the two records in the order of their array form.
constexpr FieldRule kEndpointRules[] = {
    {"id", "0부터 4294967295까지의 정수여야 합니다", is_id, true},
    {"type", kMustBeText, is_text},
    {"clusters", kMustBeTexts, is_texts},
    {"labels", "값이 텍스트인 객체여야 합니다", is_text_map},
};

// The first field of `v` (object or array form) present with a value of another kind, or required and missing:
// its path below `prefix` and what it must be.
template <std::size_t N>
std::optional<Fault> record_fault(const json::Value& v, const FieldRule (&rules)[N], const std::string& prefix);

std::optional<Fault> endpoints_fault(const json::Value& v) {
  if (!v.is_array()) return Fault{"endpoints", "EndpointInfo 배열이어야 합니다"};
  const json::Array& list = v.as_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string at = "endpoints[" + std::to_string(i) + "]";
    if (!list[i].is_object() && !list[i].is_array()) return Fault{std::move(at), "EndpointInfo 객체(또는 배열)여야 합니다"};
    if (auto fault = record_fault(list[i], kEndpointRules, at + ".")) return fault;
  }
  return std::nullopt;
}

bool is_endpoints(const json::Value& v) { return !endpoints_fault(v); }

constexpr FieldRule kHelloRules[] = {
    {"node", kMustBeText, is_text},     {"os", kMustBeText, is_text},
    {"caps", kMustBeTexts, is_texts},   {"taints", kMustBeTexts, is_texts},
    {"clusters", kMustBeTexts, is_texts}, {"endpoints", "EndpointInfo 배열이어야 합니다", is_endpoints},
};

template <std::size_t N>
std::optional<Fault> record_fault(const json::Value& v, const FieldRule (&rules)[N], const std::string& prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    const json::Value* field = nullptr;
    if (v.is_object()) {
      field = v.find(rules[i].key);
    } else if (v.is_array() && i < v.as_array().size()) {
      field = &v.as_array()[i];
    }
    if (!field && rules[i].required) return Fault{prefix + std::string(rules[i].key), std::string(rules[i].must), true};
    if (!field || rules[i].fits(*field)) continue;
    if (rules[i].key == "endpoints") return endpoints_fault(*field);
    return Fault{prefix + std::string(rules[i].key), std::string(rules[i].must)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<Hello, std::string> read_hello(std::string_view text) {
  auto read = json::from_json_text<wire::HelloIn>(text);
  if (!read) {
    // A Hello whose field has the wrong kind, or whose endpoint lacks its id, is told which field and what it must
    // be; anything else that does not read (no JSON, no object, no node or os, a key twice, text after the value)
    // is no Hello at all.
    auto value = json::parse(text);
    if (value && (value->is_object() || value->is_array())) {
      if (auto fault = record_fault(*value, kHelloRules, "")) {
        const std::string_view what = fault->missing ? " 가 없습니다(" : " 꼴이 틀립니다(";
        return std::unexpected("hello 의 " + fault->path + std::string(what) + fault->must + ")");
      }
    }
    return std::unexpected(std::string(kNotHello));
  }
  return Hello{std::move(read->node),     std::move(read->os),       std::move(read->caps),
               std::move(read->taints),   std::move(read->clusters), from_wire(std::move(read->endpoints))};
}

std::optional<std::vector<EndpointInfo>> read_endpoints(const json::Value& value) {
  auto read = json::from_value<std::vector<wire::EndpointIn>>(value);
  if (!read) return std::nullopt;
  return from_wire(std::move(*read));
}

}  // namespace tavrel::domain::fleet
