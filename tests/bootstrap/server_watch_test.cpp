#include "bootstrap/server_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "support/run_coro.hpp"

namespace tavrel::bootstrap {
namespace {

namespace asio = boost::asio;

TEST(ServerWatch, AnEndTheHubDidNotAskForIsAFailure) {
  struct Case {
    const char* what;
    bool stopping;
    bool throws;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"returned while serving", false, false, "the server ended on its own"},
      {"threw while serving", false, true, "listener broke"},
      {"returned after the stop", true, false, std::nullopt},
      {"threw after the stop", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto stopping = std::make_shared<std::atomic<bool>>(c.stopping);
    std::optional<std::string> reported;
    auto run = [&c]() -> asio::awaitable<void> {
      if (c.throws) throw std::runtime_error("listener broke");
      co_return;
    };
    auto on_failure = [&reported](std::string error) { reported = std::move(error); };
    testing::run_coro(watch_server(run, stopping, on_failure));
    EXPECT_EQ(reported, c.failure) << c.what;
  }
}

}  // namespace
}  // namespace tavrel::bootstrap
