#include "adapters/context/items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::adapters::context {
namespace {

Item present(std::string title, std::string path) {
  return Item::file(Kind::agent, When::on_demand, std::move(title), std::move(path), 1);
}
Item absent(std::string title) { return Item::file(Kind::rules, When::always, std::move(title), "/x/" + title, {}); }

std::vector<std::string> ids(const Group& g) {
  std::vector<std::string> out;
  for (const auto& item : g.items) out.push_back(item.id);
  return out;
}

TEST(ItemOrder, PresentFirstThenUnicodeLowerCasedTitlesStably) {
  std::vector<Item> items = {
      absent("AGENTS.md"),
      present("Zeta.md", "1"),
      present("alpha.md", "2"),
      present("ÉCLAIR.md", "3"),    // lower-cases to "éclair.md": after every ASCII letter
      present("ALPHA.md", "4"),     // equal to "alpha.md" once lower-cased: keeps its place after it
      present("éclair.md", "5"),
      present("가나.md", "6"),
      absent("CLAUDE.md"),
      present("alph", "7"),         // a prefix comes first
  };
  Group g = Group::make("k", "t", "n", items);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"7", "2", "4", "1", "3", "5", "6", "/x/AGENTS.md", "/x/CLAUDE.md"}));

  EXPECT_TRUE(item_order(present("b", "1"), absent("a")));
  EXPECT_FALSE(item_order(absent("a"), present("b", "1")));
  EXPECT_FALSE(item_order(present("Ab", "1"), present("aB", "2")));
  EXPECT_FALSE(item_order(present("aB", "2"), present("Ab", "1")));
}

TEST(ItemOrder, LatinCapitalsSortAmongLowerCaseAndBeforeHangul) {
  std::vector<Item> items = {
      Item::setting("run.model", "모델", "m", When::always),
      Item::setting("run.bin", "CLI", "claude", When::always),
      Item::setting("x", "api", "a", When::always),
      Item::setting("y", "dev", "d", When::always),
  };
  EXPECT_EQ(ids(Group::make("k", "t", "n", items)), (std::vector<std::string>{"x", "run.bin", "y", "run.model"}));
}

TEST(ItemJson, WritesOnlyTheKeysAnEntryHas) {
  EXPECT_EQ(json::write(to_value(Item::setting("run.engine", "엔진", "claude", When::always))),
            R"({"id":"run.engine","kind":"runtime","subtitle":"claude","title":"엔진","when":"always"})");
  EXPECT_EQ(json::write(to_value(Item::file(Kind::mcp, When::always, ".mcp.json", "/w/.mcp.json", {}))),
            R"({"id":"/w/.mcp.json","kind":"mcp","missing":true,"path":"/w/.mcp.json","title":".mcp.json","when":"always"})");
  Item skill = Item::file(Kind::skill, When::on_demand, "deploy", "/h/s/SKILL.md", 12);
  skill.subtitle = "Ships";
  EXPECT_EQ(json::write(to_value(skill)),
            R"({"bytes":12,"id":"/h/s/SKILL.md","kind":"skill","path":"/h/s/SKILL.md","subtitle":"Ships","title":"deploy","when":"on_demand"})");
  Item zero = Item::file(Kind::settings, When::always, "s.json", "/s.json", 0);
  EXPECT_EQ(json::write(to_value(zero)).find("missing"), std::string::npos);
  EXPECT_NE(json::write(to_value(zero)).find(R"("bytes":0)"), std::string::npos);

}

}  // namespace
}  // namespace tavrel::adapters::context
