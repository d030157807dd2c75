#include "domain/fleet/access.hpp"

#include <gtest/gtest.h>

namespace tavrel::domain::fleet_access {
namespace {

TEST(FleetAccess, RequiredPrivilegeFollowsTheVerbAndTheCommand) {
  struct Case {
    Verb verb;
    std::optional<std::string> cluster;
    std::uint32_t endpoint;
    Privilege expect;
  };
  const std::vector<Case> cases = {
      {Verb::read, "anything", 7, Privilege::view},
      {Verb::subscribe, std::nullopt, 0, Privilege::view},
      {Verb::write, "voice.ls", 0, Privilege::manage},
      {Verb::invoke, "voice.ls", 0, Privilege::view},
      {Verb::invoke, "voice.ls", 3, Privilege::manage},
      {Verb::invoke, "input.tap", 0, Privilege::manage},
      {Verb::invoke, "input.", 0, Privilege::manage},
      {Verb::invoke, "input.keyboard.type", 0, Privilege::manage},
      {Verb::invoke, "input", 0, Privilege::administer},
      {Verb::invoke, "Input.tap", 0, Privilege::administer},
      {Verb::invoke, "open", 0, Privilege::manage},
      {Verb::invoke, "opens", 0, Privilege::administer},
      {Verb::invoke, "OPEN", 0, Privilege::administer},
      {Verb::invoke, std::nullopt, 0, Privilege::administer},
      {Verb::invoke, "", 0, Privilege::administer},
      {Verb::invoke, "screen.state", 0, Privilege::operate},
      {Verb::invoke, "screen.states", 0, Privilege::administer},
      {Verb::invoke, "voice.say", 0, Privilege::operate},
      {Verb::invoke, "voice.rm", 0, Privilege::manage},
      {Verb::invoke, "voice.clone", 0, Privilege::manage},
      // The nine names the node agents add to the table.
      {Verb::invoke, "sim.list", 0, Privilege::view},
      {Verb::invoke, "emu.list", 0, Privilege::view},
      {Verb::invoke, "gpu.info", 0, Privilege::operate},
      {Verb::invoke, "app.list", 0, Privilege::operate},
      {Verb::invoke, "emu.shot", 0, Privilege::operate},
      {Verb::invoke, "file.list", 0, Privilege::operate},
      {Verb::invoke, "screen.shot", 0, Privilege::operate},
      {Verb::invoke, "window.list", 0, Privilege::operate},
      {Verb::invoke, "emu.stop", 0, Privilege::manage},
      {Verb::invoke, "emu.stops", 0, Privilege::administer},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> cluster;
    if (c.cluster) cluster = *c.cluster;
    EXPECT_EQ(required_privilege(c.verb, cluster, c.endpoint), c.expect)
        << verb_word(c.verb) << " " << c.cluster.value_or("<none>") << " " << c.endpoint;
  }
}

TEST(FleetAccess, GrantsCoverTheirNodesUpToTheirLevel) {
  Grant g{"ci", Privilege::operate, {"node-1"}, std::string(64, 'a'), 0};
  EXPECT_TRUE(grant_allows(g, Privilege::view, "node-1"));
  EXPECT_TRUE(grant_allows(g, Privilege::operate, "node-1"));
  EXPECT_FALSE(grant_allows(g, Privilege::manage, "node-1"));
  EXPECT_FALSE(grant_allows(g, Privilege::view, "node-2"));
  g.nodes = {"*"};
  EXPECT_TRUE(grant_allows(g, Privilege::view, "node-2"));
  EXPECT_EQ(parse_privilege("operate"), Privilege::operate);
  EXPECT_EQ(parse_privilege("Operate"), std::nullopt);
}

TEST(FleetAccess, ViewTokensAreHexAndDifferPerLabel) {
  auto current = view_token("hub", kViewLabel);
  auto legacy = view_token("hub", kLegacyViewLabel);
  EXPECT_EQ(kViewLabel.size(), 14u);
  EXPECT_EQ(kLegacyViewLabel.size(), 16u);
  for (const auto& t : {current, legacy, view_token("", kViewLabel)}) {
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(current, legacy);
  // HMAC-SHA256(key "key", "The quick brown fox jumps over the lazy dog"), a published value.
  EXPECT_EQ(view_token("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(FleetAccess, NamesLabelsAndOperatingSystems) {
  EXPECT_TRUE(valid_node_name("node-1_A"));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(valid_node_name(bad)) << bad;
  }
  EXPECT_TRUE(valid_node_name(std::string(64, 'a')));
  for (std::string good : {std::string("a.b"), std::string("app.version"), std::string(64, 'l')}) {
    EXPECT_TRUE(valid_label_name(good)) << good;
  }
  for (std::string bad : {std::string(".hidden"), std::string("a b"), std::string(65, 'l'), std::string()}) {
    EXPECT_FALSE(valid_label_name(bad)) << bad;
  }
  EXPECT_EQ(parse_os("Windows"), "windows");
  EXPECT_EQ(parse_os("macOS"), "macos");
  EXPECT_EQ(parse_os(""), "");
  EXPECT_EQ(parse_os("win11"), std::nullopt);
  EXPECT_EQ(parse_os("mac os"), std::nullopt);
  EXPECT_EQ(parse_os(std::string(65, 'a')), std::nullopt);
}

TEST(LabelValue, LengthControlsAndEquals) {
  struct Case {
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "가"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 129; ++i) s += "가"; return s; }(), false},
      {"a\nb", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {"a\xc2\xa0", true},   // U+00A0 is no control
      {"k=v", false},
      {"거실 2층", true},
  };
  for (const auto& c : cases) EXPECT_EQ(label_value_ok(c.value), c.ok) << c.value.size();
}

}  // namespace
}  // namespace tavrel::domain::fleet_access
