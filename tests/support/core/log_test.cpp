#include "support/core/log.hpp"

#include <gtest/gtest.h>

namespace tavrel::log {
namespace {

TEST(LogFilter, LevelsAndPrefixDirectives) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::info, "tavrel_server::app", true},
      {"info", Level::debug, "tavrel_server::app", false},
      {"warn", Level::info, "tavrel_server", false},
      {"DEBUG", Level::debug, "x", true},
      {"info,tavrel_server::app=debug", Level::debug, "tavrel_server::app::cancel_turn", true},
      {"info,tavrel_server::app=debug", Level::debug, "tavrel_server::adapters", false},
      {"info,tavrel_server::app=debug", Level::debug, "tavrel_server::apple", false},
      {"debug,tavrel_server=off", Level::error, "tavrel_server::x", false},
      {"tavrel_server=debug,tavrel_server::app=warn", Level::info, "tavrel_server::app::x", false},
      {"tavrel_server=debug,tavrel_server::app=warn", Level::info, "tavrel_server::store", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, BadFiltersAreRefused) {
  for (const char* bad : {"lo ud", "app=loud", "=info", "a b=info", "info,x=y=z"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

std::vector<std::string>* captured = nullptr;
void capture(std::string_view line) { captured->emplace_back(line); }

TEST(Log, WritesMessageAndFields) {
  std::vector<std::string> lines;
  captured = &lines;
  init(*Filter::parse("info"), false);
  set_sink(capture);
  info("tavrel_server", "tavrel 서버 시작", {{"bind", "127.0.0.1:8788"}, {"auth", false}, {"n", 3}});
  debug("tavrel_server", "hidden");
  set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO tavrel_server: tavrel 서버 시작 bind=\"127.0.0.1:8788\" auth=false n=3"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace tavrel::log
