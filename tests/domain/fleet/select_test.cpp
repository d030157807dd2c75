#include "domain/fleet/select.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::fleet {
namespace {

namespace fa = fleet_access;
constexpr std::int64_t kNow = 1'700'000'000'000;

LiveNode node(std::string name, std::string os = "linux") {
  LiveNode n;
  n.node = std::move(name);
  n.os = std::move(os);
  n.beat_ms = kNow - 1000;
  return n;
}

TEST(FleetSelect, NodeTest) {
  LiveNode base = node("mac-1", "macos");
  base.caps = {"shell", "screen"};
  base.labels = {{"room", "2층"}};
  LiveNode with_ep = base;
  with_ep.endpoints = {EndpointInfo{4, "", {"emu"}, {}, {}}, EndpointInfo{5, "", {}, {}, {}}};
  LiveNode clustered = base;
  clustered.clusters = {"emu.tap"};
  LiveNode tainted = base;
  tainted.taints = {"busy"};
  tainted.held = {"drain"};
  LiveNode alias = node("tab-app", "android");
  LiveNode alias_ios = node("tab-app", "ios");
  LiveNode stale = base;
  stale.beat_ms = kNow - 30'000;
  LiveNode barely = base;
  barely.beat_ms = kNow - 29'999;

  auto want = [](auto fill) {
    Want w;
    fill(w);
    return w;
  };
  struct Case {
    const char* name;
    const LiveNode& n;
    Want w;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"empty want", base, Want{}, true},
      {"beat 29,999 ms ago", barely, Want{}, true},
      {"beat 30,000 ms ago", stale, Want{}, false},
      {"name", base, want([](Want& w) { w.node = "mac-1"; }), true},
      {"name in other case", base, want([](Want& w) { w.node = "MAC-1"; }), false},
      {"android -app alias", alias, want([](Want& w) { w.node = "tab"; }), true},
      {"-app alias of another os", alias_ios, want([](Want& w) { w.node = "tab"; }), false},
      {"os ignores ASCII case", base, want([](Want& w) { w.os = "MacOS"; }), true},
      {"requires listed twice", base, want([](Want& w) { w.requires_ = {"shell", "shell"}; }), true},
      {"requires in other case", base, want([](Want& w) { w.requires_ = {"Shell"}; }), false},
      {"cluster on a node without clusters", base, want([](Want& w) { w.cluster = "emu.tap"; }), true},
      {"cluster listed", clustered, want([](Want& w) { w.cluster = "emu.tap"; }), true},
      {"cluster not listed", clustered, want([](Want& w) { w.cluster = "emu.key"; }), false},
      {"endpoint serving the family", with_ep, want([](Want& w) { w.endpoint = 4; w.cluster = "emu.tap"; }), true},
      {"endpoint serving another family", with_ep, want([](Want& w) { w.endpoint = 4; w.cluster = "sim.tap"; }), false},
      {"endpoint listing nothing", with_ep, want([](Want& w) { w.endpoint = 5; w.cluster = "sim.tap"; }), true},
      {"missing endpoint", with_ep, want([](Want& w) { w.endpoint = 6; }), false},
      {"selector", base, want([](Want& w) { w.selector = {{"room", "2층"}}; }), true},
      {"selector value differs", base, want([](Want& w) { w.selector = {{"room", "1층"}}; }), false},
      {"taints untolerated", tainted, Want{}, false},
      {"one of two tolerated", tainted, want([](Want& w) { w.tolerate = {"drain"}; }), false},
      {"both tolerated", tainted, want([](Want& w) { w.tolerate = {"drain", "busy"}; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(node_matches(c.n, c.w, nullptr, kNow), c.expect) << c.name;

  fa::Grant everyone{"g", fa::Privilege::view, {"*"}, "", 0};
  fa::Grant nobody{"g", fa::Privilege::view, {}, "", 0};
  fa::Grant only_tab{"g", fa::Privilege::view, {"tab"}, "", 0};
  EXPECT_TRUE(node_matches(base, Want{}, &everyone, kNow));
  EXPECT_FALSE(node_matches(base, Want{}, &nobody, kNow));
  EXPECT_FALSE(node_matches(alias, Want{}, &only_tab, kNow));
}

TEST(FleetSelect, PickRanksAliasThenLoadThenBeat) {
  Nodes nodes;
  nodes["tab"] = node("tab");
  nodes["tab-app"] = node("tab-app", "android");
  nodes["tab-app"].inflight = 5;
  Want named;
  named.node = "tab";
  EXPECT_EQ(pick_target(nodes, {}, {}, Selection{named, nullptr, false, std::nullopt, kNow})->node, "tab-app");

  Nodes pair;
  pair["a"] = node("a");
  pair["b"] = node("b");
  pair["a"].inflight = 2;
  pair["b"].beat_ms = kNow - 20'000;
  Want any;
  EXPECT_EQ(pick_target(pair, {}, {}, Selection{any, nullptr, false, std::nullopt, kNow})->node, "b");
  pair["a"].inflight = 0;
  EXPECT_EQ(pick_target(pair, {}, {}, Selection{any, nullptr, false, std::nullopt, kNow})->node, "a");
  EXPECT_EQ(pick_target({}, {}, {}, Selection{any, nullptr, false, std::nullopt, kNow}), nullptr);
}

TEST(FleetSelect, ClaimsAndTurnsKeepInteractiveCallsOff) {
  Nodes nodes;
  nodes["a"] = node("a");
  nodes["b"] = node("b");
  Claims claims;
  claims["a"] = Claim::make("s2", "kim", 60, kNow);
  Want any;

  // Another session's claim: S1 goes to b; without b it finds nothing; a plain call ignores claims.
  EXPECT_EQ(pick_target(nodes, claims, {}, Selection{any, nullptr, true, "s1", kNow})->node, "b");
  Nodes only_a{{"a", nodes["a"]}};
  EXPECT_EQ(pick_target(only_a, claims, {}, Selection{any, nullptr, true, "s1", kNow}), nullptr);
  EXPECT_EQ(pick_target(only_a, claims, {}, Selection{any, nullptr, false, "s1", kNow})->node, "a");
  EXPECT_EQ(pick_target(only_a, claims, {}, Selection{any, nullptr, true, "s2", kNow})->node, "a");

  // A turn queue: another session first keeps S1 off, its own live claim lets it through; no session never
  // passes a counting entry, an entry 15 minutes old no longer counts.
  TurnQueues queues;
  join_turn(queues, "a", "s2", kNow);
  Claims none;
  EXPECT_EQ(pick_target(only_a, none, queues, Selection{any, nullptr, true, "s1", kNow}), nullptr);
  EXPECT_EQ(pick_target(only_a, none, queues, Selection{any, nullptr, true, std::nullopt, kNow}), nullptr);
  Claims own{{"a", Claim::make("s1", "lee", 60, kNow)}};
  EXPECT_EQ(pick_target(only_a, own, queues, Selection{any, nullptr, true, "s1", kNow})->node, "a");
  Nodes later = only_a;
  later["a"].beat_ms = kNow + kTurnCountsMs;
  EXPECT_EQ(pick_target(later, none, queues, Selection{any, nullptr, true, "s1", kNow + kTurnCountsMs})->node, "a");

  // The fan-out splits on claims only.
  TargetSplit split = collect_targets(nodes, claims, Selection{any, nullptr, true, "s1", kNow});
  EXPECT_EQ(split.targets, std::vector<std::string>{"b"});
  EXPECT_EQ(split.claimed, std::vector<std::string>{"a"});
  split = collect_targets(nodes, claims, Selection{any, nullptr, false, "s1", kNow});
  EXPECT_EQ(split.targets, (std::vector<std::string>{"a", "b"}));
}

TEST(FleetSelect, TurnQueueJoinAndLeave) {
  TurnQueues q;
  q["n"] = {{"s1", 100'000}, {"s2", 100'001}};
  join_turn(q, "n", "s3", 1'000'000);
  EXPECT_EQ(q["n"], (std::vector<TurnEntry>{{"s2", 100'001}, {"s3", 1'000'000}}));
  join_turn(q, "n", "s3", 1'000'500);
  EXPECT_EQ(q["n"].back(), (TurnEntry{"s3", 1'000'000}));
  leave_turn(q, "n", "s2");
  leave_turn(q, "n", "s3");
  EXPECT_FALSE(q.contains("n"));
}

TEST(FleetSelect, ClaimTimes) {
  Claim c = Claim::make("s", "w", 0, kNow);
  EXPECT_EQ(c.ttl_ms, 5'000);
  EXPECT_EQ(Claim::make("s", "w", 99'999, kNow).ttl_ms, 3'600'000);
  EXPECT_EQ(Claim::make("s", "w", -1, kNow).ttl_ms, 5'000);
  EXPECT_TRUE(c.is_live(kNow + 4'999));
  EXPECT_FALSE(c.is_live(kNow + 5'000));
  Claim longer = Claim::make("s", "w", 600, kNow);
  longer.ttl_ms = 5'000;
  EXPECT_EQ(longer.renew(kNow), kNow + 600'000);
  EXPECT_EQ(longer.until_ms, kNow + 600'000);  // a renewal never shortens
  Claim a = Claim::make_auto("s", "w", kNow);
  EXPECT_TRUE(a.auto_);
  EXPECT_EQ(a.until_ms, kNow + 20'000);
  EXPECT_EQ(json::write(claim_view(a, kNow + 1'500)),
            R"({"auto":true,"left_s":18,"session":"s","since_ms":1700000000000,"who":"w"})");
}

TEST(FleetSelect, InteractiveCommands) {
  using fa::Verb;
  struct Case {
    Verb verb;
    std::optional<std::string> command;
    bool expect;
  };
  const std::vector<Case> cases = {
      {Verb::invoke, "input.", true},        {Verb::invoke, "input.tap", true},  {Verb::read, "input.tap", false},
      {Verb::invoke, "open", true},          {Verb::invoke, "Open", false},      {Verb::invoke, "vscreen.click", true},
      {Verb::invoke, "vscreen.shot", false}, {Verb::invoke, "vscreen.", true},   {Verb::invoke, "kakao.send", true},
      {Verb::invoke, "sys.info", false},     {Verb::invoke, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_interactive(c.verb, c.command), c.expect) << c.command.value_or("-");
}

TEST(FleetSelect, GrantDenialTexts) {
  fa::Grant g{"kim", fa::Privilege::operate, {"mac-1"}, "", 0};
  EXPECT_EQ(grant_denial(g, fa::Verb::invoke, "sys.info", 0, std::string("mac-1")), std::nullopt);
  EXPECT_EQ(grant_denial(g, fa::Verb::invoke, "open", 0, std::nullopt), "kim: operate 권한으로는 invoke open 를 못 합니다(manage 필요)");
  EXPECT_EQ(grant_denial(g, fa::Verb::write, std::nullopt, 0, std::nullopt), "kim: operate 권한으로는 write 를 못 합니다(manage 필요)");
  EXPECT_EQ(grant_denial(g, fa::Verb::invoke, "sys.info", 3, std::nullopt),
            "kim: operate 권한으로는 invoke sys.info 를 못 합니다(manage 필요)");
  EXPECT_EQ(grant_denial(g, fa::Verb::read, std::nullopt, 0, std::string("mac-1-app")), "kim: mac-1-app 에 대한 권한이 없습니다");
}

TEST(FleetSelect, AuditSummary) {
  auto summary = audit_summary(json::Value::object({{"cmd", "sys.info"}, {"text", "안녕하세요"}, {"n", 5}, {"value", 3}, {"x", 10},
                                                    {"CMD", "x"}, {"ok", true}}));
  EXPECT_EQ(json::write(summary), R"({"CMD":"<1자>","cmd":"sys.info","text":"<5자>","value":3,"x":"10"})");
  EXPECT_EQ(audit_summary(json::Value::object({{"value", "abc"}, {"cluster", json::Value::object({{"a", true}})}})),
            json::Value::object({{"cluster", R"({"a":true})"}, {"value", "<3자>"}}));
  EXPECT_EQ(audit_summary(json::Value::object({{"url", std::string(1000, 'u')}})).get("url").as_string().size(), 300u);
  EXPECT_EQ(audit_summary(json::Value::object({{"value", nullptr}})), json::Value::object());
  for (const json::Value& not_object : {json::Value::array({1}), json::Value("x"), json::Value()})
    EXPECT_EQ(audit_summary(not_object), json::Value::object());
}

}  // namespace
}  // namespace tavrel::domain::fleet
