#include "bootstrap/listener.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tavrel::testing {
namespace {

namespace asio = boost::asio;

TEST(Listener, BindsTheFirstAddressThatAcceptsAndReportsWhyNot) {
  asio::io_context io;
  auto first = bootstrap::bind_listener(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text;
  const auto port = first->local_endpoint().port();
  EXPECT_NE(port, 0);

  // The same port again: the operating system's refusal, naming the address, not a resolution failure.
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  auto busy = bootstrap::bind_listener(io.get_executor(), taken);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, taken + ": Address already in use");

  struct Case {
    std::string bind;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"127.0.0.1", "TAVREL_BIND=127.0.0.1: invalid socket address"},
      {"18793", "TAVREL_BIND=18793: invalid socket address"},
      {"127.0.0.1:http", "TAVREL_BIND=127.0.0.1:http: invalid port value"},
      {"127.0.0.1:70000", "TAVREL_BIND=127.0.0.1:70000: invalid port value"},
  };
  for (const auto& c : refused) {
    auto r = bootstrap::bind_listener(io.get_executor(), c.bind);
    ASSERT_FALSE(r) << c.bind;
    EXPECT_EQ(r.error().text, c.error) << c.bind;
  }
}

TEST(Listener, BracketedIpv6Host) {
  asio::io_context io;
  auto v6 = bootstrap::bind_listener(io.get_executor(), "[::1]:0");
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().text;
  EXPECT_TRUE(v6->local_endpoint().address().is_v6());
}

}  // namespace
}  // namespace tavrel::testing
