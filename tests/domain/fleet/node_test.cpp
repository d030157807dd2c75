#include "domain/fleet/node.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tavrel::domain::fleet {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

EndpointInfo endpoint(std::uint32_t id, std::string type = {}, json::Object attrs = {}) {
  return EndpointInfo{id, std::move(type), {}, {}, std::move(attrs)};
}

std::vector<std::uint32_t> ids(const std::vector<EndpointInfo>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

TEST(FleetHello, ReadingRules) {
  // Only node and os: every list empty.
  auto minimal = read_hello(R"({"node":"mac-1","os":"macOS"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (Hello{"mac-1", "macOS", {}, {}, {}, {}}));

  // The array form, endpoints inside with defaults; an endpoint's own attrs are never taken.
  auto arrayed = read_hello(R"(["pi","linux",["gpio"],[],["sys"],[{"id":3,"attrs":{"x":1}},[1,"cam"]]])");
  ASSERT_TRUE(arrayed);
  EXPECT_EQ(arrayed->caps, std::vector<std::string>{"gpio"});
  ASSERT_EQ(arrayed->endpoints.size(), 2u);
  EXPECT_EQ(arrayed->endpoints[0], endpoint(3));
  EXPECT_EQ(arrayed->endpoints[1], endpoint(1, "cam"));

  for (const char* bad : {
           R"({"node":"a"})",                                // no os
           R"({"node":"a","os":"x","caps":null})",           // null is no list
           R"({"node":"a","os":"x"} x)",                     // anything after the value
           R"({"node":"a","node":"b","os":"x"})",            // a key twice
           R"({"node":"a","os":"x","endpoints":[{"type":"cam"}]})",   // endpoint without id
           R"({"node":"a","os":"x","endpoints":[{"id":4294967296}]})",  // id beyond 32 bits
           R"({"node":"a","os":"x","endpoints":[{"id":1.0}]})",         // id with a fraction
           R"({"node":"a","os":"x","endpoints":[{"id":"1"}]})",         // id as text
           R"(["a","x",[],[],[],[],"surplus"])",
           R"({"m":"beat"})",
       }) {
    EXPECT_FALSE(read_hello(bad)) << bad;
  }
  EXPECT_TRUE(read_hello("{\"node\":\"a\",\"os\":\"x\"} \t\r\n"));
}

TEST(FleetHello, EndpointsFrameValueKeepsTheLastOfARepeatedKey) {
  auto v = json::parse(R"([{"id":2,"type":"a","type":"b"}])");
  ASSERT_TRUE(v);
  auto list = read_endpoints(*v);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->at(0).type, "b");
  EXPECT_FALSE(read_endpoints(*json::parse(R"([{"type":"cam"}])")));
  EXPECT_FALSE(read_endpoints(*json::parse(R"({"id":1})")));
}

TEST(FleetNode, FromHelloLowersTheOsAndSettlesEndpoints) {
  Hello hello{"tab", "ÄNDROID", {"cam"}, {"busy"}, {"sys"}, {endpoint(3, "first"), endpoint(0), endpoint(1), endpoint(3, "second")}};
  LiveNode n = from_hello(hello, kNow);
  EXPECT_EQ(n.os, "ändroid");
  EXPECT_EQ(ids(n.endpoints), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(n.endpoints[1].type, "first");
  EXPECT_EQ(n.beat_ms, kNow);
  EXPECT_TRUE(n.held.empty());
  EXPECT_EQ(n.inflight, 0u);

  // Eleven keys, also with nothing in them.
  json::Value v = to_value(LiveNode{});
  EXPECT_EQ(json::write(v),
            R"({"attrs":{},"beat_ms":0,"caps":[],"clusters":[],"endpoints":[],"held":[],"inflight":0,"labels":{},)"
            R"("node":"","os":"","taints":[]})");
}

TEST(FleetNode, AttributesSurviveAnEndpointsUpdateThatKeepsTheirId) {
  LiveNode n = from_hello(Hello{"n", "linux", {}, {}, {}, {endpoint(3), endpoint(9)}}, kNow);
  store_node_map(n, 7, json::Object{{"a", 1}});
  EXPECT_EQ(ids(n.endpoints), (std::vector<std::uint32_t>{3, 7, 9}));
  store_node_map(n, 7, json::Object{{"b", 2}});
  EXPECT_EQ(n.endpoint(7)->attrs, (json::Object{{"a", 1}, {"b", 2}}));

  store_node_map(n, 0, json::Object{{"x", true}});
  store_node_map(n, 0, json::Object{{"y", false}});
  EXPECT_EQ(n.attrs, (json::Object{{"y", false}}));

  set_endpoints(n, {endpoint(9, "kept"), endpoint(7, "again")});
  EXPECT_EQ(n.endpoint(7)->attrs, (json::Object{{"a", 1}, {"b", 2}}));
  set_endpoints(n, {endpoint(9)});
  set_endpoints(n, {endpoint(7)});
  EXPECT_TRUE(n.endpoint(7)->attrs.empty());
}

// A node holds at most kMaxEndpoints endpoints and kMaxAttrs attributes in one place: what would go past either
// changes nothing and names the limit, and a place already at the limit still takes new values of its keys.
TEST(FleetNode, EndpointsAndAttributesStopAtTheirLimits) {
  LiveNode n = from_hello(Hello{"n", "linux", {}, {}, {}, {}}, kNow);
  json::Object full;
  for (std::size_t i = 0; i < kMaxAttrs; ++i) full["k" + std::to_string(i)] = json::Value(static_cast<std::uint64_t>(i));
  json::Object one_more = full;
  one_more["extra"] = json::Value(true);

  EXPECT_EQ(store_node_map(n, 0, one_more), kTooManyAttrs);
  EXPECT_TRUE(n.attrs.empty());
  EXPECT_EQ(store_node_map(n, 0, full), std::nullopt);
  EXPECT_EQ(store_node_map(n, 5, full), std::nullopt);
  EXPECT_EQ(store_node_map(n, 5, json::Object{{"k0", "new"}}), std::nullopt);  // a key it has: no new one
  EXPECT_EQ(n.endpoint(5)->attrs.at("k0"), json::Value("new"));
  EXPECT_EQ(store_node_map(n, 5, json::Object{{"extra", 1}}), kTooManyAttrs);
  EXPECT_FALSE(n.endpoint(5)->attrs.contains("extra"));

  // Descending ids, each created at the front, up to the limit; then a new id is refused and the rest stays.
  for (std::uint32_t id = 100'000; id > 100'000 - kMaxEndpoints + 1; --id) {
    ASSERT_EQ(store_node_map(n, id, json::Object{{"a", 1}}), std::nullopt) << id;
  }
  ASSERT_EQ(n.endpoints.size(), kMaxEndpoints);
  EXPECT_EQ(store_node_map(n, 1, json::Object{{"a", 1}}), kTooManyEndpoints);
  EXPECT_EQ(n.endpoints.size(), kMaxEndpoints);
  EXPECT_EQ(n.endpoints.front().id, 5u);
  EXPECT_EQ(store_node_map(n, 5, json::Object{{"k1", 2}}), std::nullopt);  // an endpoint it holds still takes values

  std::vector<EndpointInfo> many;
  for (std::uint32_t id = 1; id <= kMaxEndpoints + 1; ++id) many.push_back(endpoint(id));
  const auto before = n.endpoints;
  EXPECT_EQ(set_endpoints(n, many), kTooManyEndpoints);
  EXPECT_EQ(n.endpoints, before);
  many.pop_back();
  many.push_back(endpoint(1));  // a repeated id counts once
  EXPECT_EQ(set_endpoints(n, many), std::nullopt);
  EXPECT_EQ(n.endpoints.size(), kMaxEndpoints);
}

// The bytes of every attribute a node holds, counted afresh.
std::size_t held_bytes(const LiveNode& n) {
  std::size_t total = attrs_size(n.attrs);
  for (const auto& e : n.endpoints) total += attrs_size(e.attrs);
  return total;
}

// A node holds at most kMaxAttrBytes of attributes in all its places: the count follows every store, replacement,
// endpoint that goes and hub-set attribute, and what would go past it changes nothing.
TEST(FleetNode, AttributeBytesAreCountedAndBounded) {
  LiveNode n = from_hello(Hello{"n", "linux", {}, {}, {}, {endpoint(1), endpoint(2)}}, kNow);
  const std::string quarter(kMaxAttrBytes / 4, 'q');
  struct Step {
    const char* what;
    std::function<std::optional<std::string_view>()> apply;
    std::optional<std::string_view> refusal;
  };
  const std::vector<Step> steps = {
      {"own", [&] { return store_node_map(n, 0, json::Object{{"a", quarter}}); }, std::nullopt},
      {"endpoint 1", [&] { return store_node_map(n, 1, json::Object{{"a", quarter}, {"b", 1}}); }, std::nullopt},
      {"endpoint 2", [&] { return store_node_map(n, 2, json::Object{{"a", quarter}}); }, std::nullopt},
      {"a new endpoint past the bound", [&] { return store_node_map(n, 3, json::Object{{"a", quarter}}); },
       kTooManyAttrBytes},
      {"the own map past the bound", [&] { return store_node_map(n, 0, json::Object{{"a", quarter + quarter}}); },
       kTooManyAttrBytes},
      {"a replaced value frees its bytes", [&] { return store_node_map(n, 1, json::Object{{"a", "small"}}); },
       std::nullopt},
      {"so a new endpoint fits", [&] { return store_node_map(n, 3, json::Object{{"a", quarter}}); }, std::nullopt},
      {"the own map replaced whole", [&] { return store_node_map(n, 0, json::Object{{"b", 2}}); }, std::nullopt},
      {"an endpoint that goes frees its bytes",
       [&] { return set_endpoints(n, {endpoint(1), endpoint(3)}); }, std::nullopt},
      {"the hub's own setting", [&] {
         set_own_attr(n, "want", json::Value(quarter));
         set_own_attr(n, "want", json::Value("x"));
         return std::optional<std::string_view>();
       }, std::nullopt},
      {"up to the bound", [&] {
         const std::size_t room = kMaxAttrBytes - n.attr_bytes - 3;  // key "c" and the quotes
         return store_node_map(n, 1, json::Object{{"c", std::string(room, 'r')}});
       }, std::nullopt},
      {"one byte more", [&] { return store_node_map(n, 3, json::Object{{"d", 0}}); }, kTooManyAttrBytes},
  };
  for (const Step& step : steps) {
    const LiveNode before = n;
    EXPECT_EQ(step.apply(), step.refusal) << step.what;
    if (step.refusal) {
      EXPECT_EQ(n, before) << step.what;
    }
    EXPECT_EQ(n.attr_bytes, held_bytes(n)) << step.what;
    EXPECT_LE(n.attr_bytes, kMaxAttrBytes) << step.what;
  }
  EXPECT_EQ(n.attr_bytes, kMaxAttrBytes);
  EXPECT_EQ(ids(n.endpoints), (std::vector<std::uint32_t>{1, 3}));
}

// Settling keeps the first endpoint of an id, with the kept attributes, whatever the order and the number.
TEST(FleetNode, SettlingKeepsTheFirstOfEachIdWithItsAttributes) {
  std::vector<EndpointInfo> incoming;
  for (std::uint32_t id = 20'000; id >= 1; --id) incoming.push_back(endpoint(id, "first"));
  incoming.push_back(endpoint(7, "second"));
  incoming.push_back(endpoint(0, "never"));
  auto settled = settle_endpoints(std::move(incoming), {{7, json::Object{{"a", 1}}}, {8, json::Object{{"b", 2}}}});
  ASSERT_EQ(settled.size(), 20'000u);
  EXPECT_EQ(settled.front().id, 1u);
  EXPECT_EQ(settled.back().id, 20'000u);
  EXPECT_EQ(settled[6].type, "first");
  EXPECT_EQ(settled[6].attrs, (json::Object{{"a", 1}}));
  EXPECT_EQ(settled[7].attrs, (json::Object{{"b", 2}}));
  EXPECT_TRUE(settled[8].attrs.empty());
}

TEST(FleetNode, Conditions) {
  struct Case {
    const char* name;
    std::int64_t beat_age;
    std::vector<std::string> taints, held;
    std::uint32_t inflight;
    json::Object attrs;
    std::vector<std::string> expect;  // "Type=Status/Reason"
  };
  const std::vector<Case> cases = {
      {"fresh and idle", 29'999, {}, {}, 0, {},
       {"Ready=True/AgentReady", "Reachable=True/LeaseFresh", "Schedulable=True/NotCordoned",
        "BatteryPressure=False/BatteryOk", "Busy=False/Idle"}},
      {"lease ran out", 30'000, {}, {}, 0, {},
       {"Ready=False/LeaseExpired", "Reachable=False/LeaseExpired", "Schedulable=True/NotCordoned",
        "BatteryPressure=False/BatteryOk", "Busy=False/Idle"}},
      {"held tags", 0, {"cordon", "low-battery"}, {"unreachable", "drain"}, 2, {},
       {"Ready=False/DeviceUnreachable", "Reachable=True/LeaseFresh", "Schedulable=False/Held(unreachable,drain)",
        "BatteryPressure=True/LowBattery", "Busy=True/Inflight(2)"}},
      {"near-miss tags", 0, {"unreachable-soon", "Unreachable", "low_battery", "busy"}, {}, 0, {},
       {"Ready=True/AgentReady", "Reachable=True/LeaseFresh", "Schedulable=True/NotCordoned",
        "BatteryPressure=False/BatteryOk", "Busy=True/BusyTaint"}},
      {"required permission missing", 0, {}, {}, 0,
       {{"perm.screen", "denied"}, {"perm.mic", "denied"}, {"perm.accessibility", false}},
       {"Ready=True/AgentReady", "Reachable=True/LeaseFresh", "Schedulable=True/NotCordoned",
        "BatteryPressure=False/BatteryOk", "Busy=False/Idle", "PermissionsGranted=False/Missing(screen)"}},
      {"optional ones missing", 0, {}, {}, 0, {{"perm.mic", "denied"}, {"perm.cam", "denied"}},
       {"Ready=True/AgentReady", "Reachable=True/LeaseFresh", "Schedulable=True/NotCordoned",
        "BatteryPressure=False/BatteryOk", "Busy=False/Idle", "PermissionsGranted=True/OptionalMissing(cam,mic)"}},
      {"all granted", 0, {}, {}, 0, {{"perm.screen", "granted"}},
       {"Ready=True/AgentReady", "Reachable=True/LeaseFresh", "Schedulable=True/NotCordoned",
        "BatteryPressure=False/BatteryOk", "Busy=False/Idle", "PermissionsGranted=True/AllGranted"}},
  };
  for (const auto& c : cases) {
    LiveNode n;
    n.beat_ms = kNow - c.beat_age;
    n.taints = c.taints;
    n.held = c.held;
    n.inflight = c.inflight;
    n.attrs = c.attrs;
    std::vector<std::string> got;
    for (const auto& cond : node_conditions(n, kNow)) got.push_back(cond.type + "=" + cond.status + "/" + cond.reason);
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

TEST(FleetNode, HidRouteOnlyForPicoInputInvokes) {
  LiveNode pico;
  pico.labels = {{"hid", "pico"}};
  pico.attrs = {{"pico", true}};
  const json::Value tap = json::Value::object({{"cluster", "input.tap"}});
  auto routed = hid_route(pico, true, tap);
  ASSERT_TRUE(routed);
  EXPECT_EQ(*routed, json::Value::object({{"cluster", "input.tap"}, {"hid", "pico"}, {"hid_auto", true}}));

  LiveNode text_attr = pico;
  text_attr.attrs = {{"pico", "true"}};
  EXPECT_FALSE(hid_route(text_attr, true, tap));
  EXPECT_FALSE(hid_route(pico, false, tap));
  EXPECT_FALSE(hid_route(pico, true, json::Value::object({{"cluster", "input"}})));
  EXPECT_FALSE(hid_route(pico, true, json::Value::object({{"cluster", "input.tap"}, {"hid", "usb"}})));
}

TEST(FleetNode, KindLabelsSeedOnlyWhatIsMissing) {
  std::map<std::string, std::map<std::string, std::string>> labels;
  EXPECT_TRUE(seed_kind_labels(labels, "ipad"));
  EXPECT_EQ(labels["ipad"], (std::map<std::string, std::string>{{"name", "아이패드"}, {"order", "60"}}));
  EXPECT_FALSE(seed_kind_labels(labels, "iPad"));
  EXPECT_FALSE(labels.contains("iPad"));

  labels["pi"] = {{"order", "3"}};
  EXPECT_TRUE(seed_kind_labels(labels, "pi"));
  EXPECT_EQ(labels["pi"], (std::map<std::string, std::string>{{"name", "파이"}, {"order", "3"}}));

  labels["macmini"] = {{"name", "서재"}};
  EXPECT_FALSE(seed_kind_labels(labels, "macmini"));
  EXPECT_EQ(labels["macmini"], (std::map<std::string, std::string>{{"name", "서재"}}));
}

}  // namespace
}  // namespace tavrel::domain::fleet
