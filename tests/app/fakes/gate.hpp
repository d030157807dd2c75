#pragma once
// A one-time event for tests: every wait returns once fire() was called.
#include <boost/asio/awaitable.hpp>

#include "support/async/channel.hpp"

namespace tavrel::testing {

class Gate {
 public:
  void fire() { ch_.close(); }
  boost::asio::awaitable<void> wait() { (void)co_await ch_.receive(); }

 private:
  async::Channel<bool> ch_{1};
};

}  // namespace tavrel::testing
