// Who a caller is at accept, without sockets: its address, and on loopback the user a fake lookup names; the owner
// among them; and the owner lookups that fail, logged only where the start found them failing.
#include "adapters/http/peers/caller.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The hub's own user, and another user at this machine.
constexpr std::uint32_t kOwner = 1000, kOther = 1001;

// Callers whose owner lookup answers `answer`, counting the lookups asked and the checks announced before them.
struct Door {
  explicit Door(std::optional<std::uint32_t> owner, bool lookup_fails = false)
      : callers({owner, lookup_fails}, {[this](const tcp::endpoint&) { ++checks; },
                                        [this](const tcp::socket&) {
                                          ++lookups;
                                          return answer;
                                        }}) {}

  Arrival arrive(const std::string& address, std::optional<std::uint32_t> uid) {
    answer = uid;
    return callers.caller_of({asio::ip::make_address(address), 40000}, unconnected);
  }

  asio::io_context io;
  tcp::socket unconnected{io};  // what the lookup is handed; the fake never reads it
  std::optional<std::uint32_t> answer;
  int checks = 0;
  int lookups = 0;
  Callers callers;
};

TEST(Callers, TellsCallersApartAtAccept) {
  struct Case {
    std::string what;
    std::string address;
    std::optional<std::uint32_t> uid;    // what the lookup names
    std::optional<std::uint32_t> owner;  // the hub's own user
    std::string key;
    bool loopback;
    bool is_owner;
  };
  const std::vector<Case> cases = {
      {"a remote caller is its address, and nobody is asked about it", "203.0.113.7", kOwner, kOwner, "203.0.113.7",
       false, false},
      {"the owner's user at this machine is the owner", "127.0.0.1", kOwner, kOwner, "127.0.0.1#1000", true, true},
      {"another user at this machine is told apart by its user", "127.0.0.1", kOther, kOwner, "127.0.0.1#1001", true,
       false},
      {"a peer whose user nobody could name is no one's", "127.0.0.1", std::nullopt, kOwner, "127.0.0.1#?", true,
       false},
      {"an IPv6 loopback peer", "::1", kOwner, kOwner, "::1#1000", true, true},
      {"an IPv4-mapped loopback peer", "::ffff:127.0.0.1", kOwner, kOwner, "::ffff:127.0.0.1#1000", true, true},
      {"without an owner known, the hub's own user is no owner", "127.0.0.1", kOwner, std::nullopt, "127.0.0.1#1000",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Door door(c.owner);
    const auto arrival = door.arrive(c.address, c.uid);
    EXPECT_EQ(arrival.caller.key, c.key);
    EXPECT_EQ(arrival.caller.loopback, c.loopback);
    EXPECT_EQ(arrival.caller.owner, c.is_owner);
    EXPECT_EQ(arrival.uid, c.loopback ? c.uid : std::nullopt);
    EXPECT_EQ(door.lookups, c.loopback ? 1 : 0);
    EXPECT_EQ(door.checks, door.lookups);
  }
}

TEST(Callers, LogsFailedOwnerLookupsOnlyWhereTheStartFoundThem) {
  struct Case {
    std::string what;
    std::optional<std::uint32_t> owner;
    bool lookup_fails;
    std::optional<std::uint32_t> answer;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"the start found the lookup failing: one line however many are not named", kOwner, true, std::nullopt, 1},
      {"a lookup that answers says nothing", kOwner, true, kOther, 0},
      {"the start found the lookup answering", kOwner, false, std::nullopt, 0},
      {"no owner to tell apart", std::nullopt, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log("warn");
    Door door(c.owner, c.lookup_fails);
    for (int k = 0; k < 3; ++k) door.arrive("127.0.0.1", c.answer);
    EXPECT_EQ(log.count("소켓 진단이 답하지 않아"), c.lines);
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
