#include "domain/terminal/terminal_json.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tavrel::domain {
namespace {

TermSessionView running_shell() {
  TermSessionView s;
  s.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  s.kind = TermKind::shell;
  s.title = "빌드 \"창\"";
  s.cwd = R"(C:\work)";
  s.state = TermState::running;
  s.viewers = 2;
  s.bytes = 18446744073709551615u;
  s.lagged = 3;
  s.created_ms = 1700000000123;
  s.cols = 120;
  s.rows = 40;
  return s;
}

TEST(TermSessionJson, EveryKeyInOrderWithExitCodeNullUnlessExited) {
  EXPECT_EQ(json::to_json_text(running_shell()),
            R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","kind":"shell","title":"빌드 \"창\"",)"
            R"("cwd":"C:\\work","state":"running","viewers":2,"bytes":18446744073709551615,"lagged":3,)"
            R"("exit_code":null,"created_ms":1700000000123,"cols":120,"rows":40})");

  TermSessionView exited;
  exited.id = "x";
  exited.kind = TermKind::claude;
  exited.state = TermState::exited;
  exited.exit_code = -1073741510;
  exited.cols = 65535;
  exited.rows = 4;
  EXPECT_EQ(json::to_json_text(exited),
            R"({"id":"x","kind":"claude","title":"","cwd":"","state":"exited","viewers":0,"bytes":0,"lagged":0,)"
            R"("exit_code":-1073741510,"created_ms":0,"cols":65535,"rows":4})");
}

TEST(TermSessionJson, AListIsAnArrayAndNoSessionsIsEmpty) {
  EXPECT_EQ(json::to_json_text(std::vector<TermSessionView>{}), "[]");
  TermSessionView closed;
  closed.id = "c";
  closed.state = TermState::closed;
  const std::string one = json::to_json_text(running_shell());
  EXPECT_EQ(json::to_json_text(std::vector<TermSessionView>{running_shell(), closed}),
            "[" + one + "," + json::to_json_text(closed) + "]");
  EXPECT_NE(json::to_json_text(closed).find(R"("state":"closed")"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::domain
