// The terminal socket's own texts: the client's resize requests and the server's notices.
#include "adapters/terminal/socket.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel::adapters::terminal {
namespace {

TEST(TerminalSocket, ResizeRequests) {
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> size;
  };
  const std::vector<Case> cases = {
      {R"({"t":"resize","cols":100,"rows":30})", std::pair{100, 30}},
      {R"({"t":"resize"})", std::pair{80, 24}},
      {R"({"t":"resize","cols":5,"rows":1000})", std::pair{10, 200}},
      {R"({"t":"resize","cols":-120,"rows":30.5})", std::pair{80, 24}},
      {R"({"t":"resize","cols":"120","rows":null})", std::pair{80, 24}},
      {R"({"t":"resize","cols":18446744073709551615,"rows":4})", std::pair{500, 4}},
      {R"({"t":"hello"})", std::nullopt},
      {R"({"cols":100})", std::nullopt},
      {"plain words", std::nullopt},
      {R"([{"t":"resize"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resize_request(c.text);
    ASSERT_EQ(got.has_value(), c.size.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::pair(int(got->cols), int(got->rows)), *c.size) << c.text;
    }
  }
}

TEST(TerminalSocket, NoticesAreCompactWithSortedKeys) {
  app::terminal::TermAttach attach;
  attach.cols = 120;
  attach.rows = 40;
  attach.replay_start = 1'048'576;
  attach.replay = std::string(10, 'x');
  attach.state = domain::TermState::exited;
  EXPECT_EQ(hello_notice(attach),
            R"({"cols":120,"offset":1048586,"rows":40,"start":1048576,"state":"exited","t":"hello","v":"tavrel-term.v1"})");
  EXPECT_EQ(gap_notice(0, 1'048'576), R"({"from":0,"t":"gap","to":1048576})");
  EXPECT_EQ(size_notice(100, 30), R"({"cols":100,"rows":30,"t":"size"})");
  EXPECT_EQ(exit_notice(-1), R"({"code":-1,"t":"exit"})");
}

}  // namespace
}  // namespace tavrel::adapters::terminal
