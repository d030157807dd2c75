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

// The bytes of every UTF-8 shape, well-formed or not: a character is counted once by its lead byte, whatever
// follows it.
TEST(LabelValue, CharactersAreCountedByTheirLeadByte) {
  const auto times = [](int n, std::string_view piece) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  struct Case {
    std::string name;
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac 5", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"128 four-byte characters", times(128, "\xf0\x9f\x98\x80"), true},
      {"129 four-byte characters", times(129, "\xf0\x9f\x98\x80"), false},
      {"127 characters and one two-byte", std::string(127, 'a') + "\xc3\xa9", true},
      {"128 characters and one two-byte", std::string(128, 'a') + "\xc3\xa9", false},
      {"U+FFFD", "\xef\xbf\xbd", true},
      {"128 U+FFFD", times(128, "\xef\xbf\xbd"), true},
      {"U+2028 is a separator, no control", "a\xe2\x80\xa8" "b", true},
      {"NUL", std::string("a\0b", 3), false},
      {"U+001F", "a\x1f", false},
      {"U+0080", "\xc2\x80", false},
      {"U+009F", "x\xc2\x9f", false},
      {"= after a character", "\xea\xb0\x80=", false},
      {"overlong NUL", "\xc0\x80", true},
      {"overlong U+0085", "\xe0\x82\x85", true},
      {"128 overlong slashes", times(128, "\xc0\xaf"), true},
      {"truncated at the end", "a\xe2\x82", true},
      {"lead byte alone at the end", "a\xc2", true},
      {"C2 before an ASCII byte", "\xc2\x41", false},
      {"stray continuation byte", "\x80", true},
      {"surrogate", "\xed\xa0\x80", true},
      {"128 surrogates", times(128, "\xed\xa0\x80"), true},
      {"129 surrogates", times(129, "\xed\xa0\x80"), false},
      {"five-byte form", "\xf8\x88\x80\x80\x80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(label_value_ok(c.value), c.ok) << c.name;
}

}  // namespace
}  // namespace tavrel::domain::fleet_access
