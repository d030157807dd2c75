#include "adapters/http/websocket/write_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tavrel::adapters::http {
namespace {

using std::chrono::milliseconds;

// A write that outlasts its limit meets the expiry; one that ended in time never does, and a limit that goes takes
// its expiry along.
TEST(WriteLimit, OnlyAWriteStillUnderWayMeetsItsExpiry) {
  struct Case {
    const char* name;
    bool let_go_before_run;
    bool drop_before_run;
    int expiries;
  };
  const Case cases[] = {
      {"outlasts its limit", false, false, 1},
      {"ended before its limit", true, false, 0},
      {"the limit went with its writer", false, true, 0},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    int expiries = 0;
    {
      auto limit = std::make_unique<WriteLimit>(io.get_executor());
      limit->arm(milliseconds(0), [&] { ++expiries; });
      if (c.let_go_before_run) limit->let_go();
      if (c.drop_before_run) limit.reset();
      io.run_for(milliseconds(50));
      EXPECT_EQ(expiries, c.expiries) << c.name;
    }
    io.restart();
    io.run_for(milliseconds(10));
    EXPECT_EQ(expiries, c.expiries) << c.name;
  }
}

TEST(WriteLimit, ArmingAgainStartsAFreshLimitForTheNextWrite) {
  boost::asio::io_context io;
  int expiries = 0;
  WriteLimit limit(io.get_executor());
  limit.arm(milliseconds(0), [&] { ++expiries; });
  limit.let_go();
  limit.arm(milliseconds(0), [&] { ++expiries; });
  io.run_for(milliseconds(50));
  EXPECT_EQ(expiries, 1);
}

}  // namespace
}  // namespace tavrel::adapters::http
