// The connection policy without sockets: the seat a caller takes (told apart at accept by Callers, the user at this
// machine named by a fake lookup), the recast of a connection at this machine by a request a proxy relayed, which
// connection is shed and closed (fake holders), and what is refused and logged.
#include "adapters/http/caps/connection_policy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint32_t kOwner = 1000;
constexpr std::uint32_t kOther = 1001;

// A connection as the policy closes it: counts its closes.
struct FakeHolder final : ConnectionPolicy::Holder {
  int closes = 0;
  void close_shed() override { ++closes; }
};

tcp::endpoint at(const std::string& address) { return {asio::ip::make_address(address), 40000}; }

// A policy, and the callers it seats as the test says who they are (an owner lookup that answers `answer`).
struct Bench {
  explicit Bench(ConnectionSeats::Limits limits, std::optional<std::uint32_t> owner = kOwner)
      : callers({owner}, {{}, [this](const tcp::socket&) { return answer; }}), policy({limits, owner}) {}

  Arrival arrive(const std::string& address, std::optional<std::uint32_t> uid) {
    answer = uid;
    return callers.caller_of(at(address), unconnected);
  }

  asio::io_context io;
  tcp::socket unconnected{io};  // what the lookup is handed; the fake never reads it
  std::optional<std::uint32_t> answer;
  Callers callers;
  ConnectionPolicy policy;
};

TEST(ConnectionPolicy, SeatsACallerAtThisMachineUnderItsKeyForARecastLater) {
  struct Case {
    std::string what;
    std::string address;
    std::optional<std::uint32_t> uid;  // what the lookup names
  };
  const std::vector<Case> cases = {
      {"a remote caller", "203.0.113.7", kOwner},
      {"the owner", "127.0.0.1", kOwner},
      {"another user at this machine", "127.0.0.1", kOther},
      {"a peer at this machine whose user nobody could name", "127.0.0.1", std::nullopt},
      {"an IPv6 loopback peer", "::1", kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench({4, 4, 0, 0, 1});
    const auto arrival = bench.arrive(c.address, c.uid);
    const auto seat = bench.policy.admit(arrival, c.address);
    EXPECT_NE(seat.id, 0u);
    EXPECT_EQ(seat.local_caller, arrival.caller.loopback ? arrival.caller.key : "");
  }
}

// One step of a scenario: a connection arrives (held by its fake holder at once, or later by a `hold` step), goes
// idle or busy, carries a request (relayed by a proxy or not), or closes. `shed`: the connection closed by the step.
struct Step {
  enum Kind { arrive, hold, idle, busy, request, leave } kind;
  std::string name;
  std::string address = {};
  std::optional<std::uint32_t> uid = std::nullopt;
  bool relayed = false;
  bool ok = true;  // arrive: seated; request: goes on; idle: not told to close
  std::optional<std::string> shed = std::nullopt;
  bool held = true;
};

Step remote(std::string name, std::string address, bool ok = true, std::optional<std::string> shed = std::nullopt) {
  return {Step::arrive, std::move(name), std::move(address), std::nullopt, false, ok, std::move(shed)};
}
Step local(std::string name, std::uint32_t uid, bool ok = true, std::optional<std::string> shed = std::nullopt) {
  return {Step::arrive, std::move(name), "127.0.0.1", uid, false, ok, std::move(shed)};
}
Step relayed(std::string name, bool ok = true, std::optional<std::string> shed = std::nullopt) {
  return {Step::request, std::move(name), {}, std::nullopt, true, ok, std::move(shed)};
}
// Seated, but not yet held by its connection (as between the accept and the connection's start).
Step unheld(std::string name, std::string address) {
  return {Step::arrive, std::move(name), std::move(address), std::nullopt, false, true, std::nullopt, false};
}
Step plain(std::string name) { return {Step::request, std::move(name)}; }
Step ask(std::string name) { return {Step::busy, std::move(name)}; }
Step wait(std::string name) { return {Step::idle, std::move(name)}; }
Step leave(std::string name) { return {Step::leave, std::move(name)}; }

TEST(ConnectionPolicy, SeatsShedsRecastsAndRefuses) {
  struct Case {
    std::string what;
    ConnectionSeats::Limits limits;  // total, per caller, loopback room, owner room, closing room
    std::optional<std::uint32_t> owner;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"past the total a newcomer takes the seat of the caller with the most, idle longest, and that one is closed",
       {2, 2, 0, 0, 2},
       kOwner,
       {remote("a1", "203.0.113.1"), remote("a2", "203.0.113.1"), remote("b1", "203.0.113.2", true, "a1")}},
      {"with none idle a newcomer is refused and nobody is closed",
       {1, 1, 0, 0, 1},
       kOwner,
       {remote("a1", "203.0.113.1"), ask("a1"), remote("b1", "203.0.113.2", false)}},
      {"while the closing room is full nobody more is shed; once the shed one has closed, one is again",
       {1, 1, 0, 0, 1},
       kOwner,
       {remote("a1", "203.0.113.1"), remote("b1", "203.0.113.2", true, "a1"), remote("c1", "203.0.113.3", false),
        leave("a1"), remote("c2", "203.0.113.3", true, "b1")}},
      {"the owner's room is the owner's alone",
       {2, 2, 0, 1, 1},
       kOwner,
       {remote("r1", "203.0.113.1"), ask("r1"), local("l1", kOther, false), local("o1", kOwner)}},
      {"with no owner known no room is kept for one",
       {2, 2, 0, 1, 1},
       std::nullopt,
       {remote("r1", "203.0.113.1"), ask("r1"), local("l1", kOther)}},
      {"the loopback room is kept from remote callers",
       {2, 2, 1, 0, 1},
       kOwner,
       {remote("r1", "203.0.113.1"), ask("r1"), remote("r2", "203.0.113.2", false), local("l1", kOther)}},
      {"a relayed request recasts a connection at this machine, once, among the callers that proxy relays",
       {4, 1, 0, 0, 2},
       kOwner,
       // l1 leaves its user's seat to l2, and holds the relayed callers' one seat (its second relayed request
       // recasts nothing more): l2's recast sheds it.
       {local("l1", kOther), relayed("l1"), relayed("l1"), wait("l1"), local("l2", kOther), relayed("l2", true, "l1")}},
      {"a request not relayed, or relayed on a remote caller's connection, recasts nothing",
       {4, 1, 0, 0, 2},
       kOwner,
       {local("l1", kOther), plain("l1"), remote("r1", "203.0.113.1"), relayed("r1"), local("l2", kOther, true, "l1"),
        remote("r2", "203.0.113.1", true, "r1")}},
      {"the owner's connection recast leaves the owner's room: with the rest busy its request is refused",
       {2, 2, 0, 1, 1},
       kOwner,
       {remote("r1", "203.0.113.1"), ask("r1"), local("o1", kOwner), ask("o1"), relayed("o1", false)}},
      {"a recast with no room takes the seat of an idle one of the others",
       {2, 2, 0, 1, 1},
       kOwner,
       {remote("r1", "203.0.113.1"), local("o1", kOwner), ask("o1"), relayed("o1", true, "r1")}},
      {"a seat given up before its connection held it is closed once held, and counted as closing till then",
       {1, 1, 0, 0, 1},
       kOwner,
       {unheld("a1", "203.0.113.1"), remote("b1", "203.0.113.2"), {Step::hold, "a1", {}, std::nullopt, false, true, "a1"},
        remote("c1", "203.0.113.3", false)}},
      {"a connection shed as it waits is told to close when it goes idle again",
       {1, 1, 0, 0, 1},
       kOwner,
       {remote("a1", "203.0.113.1"), ask("a1"), wait("a1"), remote("b1", "203.0.113.2", true, "a1"),
        {Step::idle, "a1", {}, std::nullopt, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench(c.limits, c.owner);
    std::map<std::string, ConnectionPolicy::Seat> seats;
    std::map<std::string, std::shared_ptr<FakeHolder>> holders;
    std::map<std::string, int> closes;  // what the holders should have seen by now
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& step = c.steps[k];
      SCOPED_TRACE("step " + std::to_string(k) + " (" + step.name + ")");
      auto& seat = seats[step.name];
      switch (step.kind) {
        case Step::arrive: {
          seat = bench.policy.admit(bench.arrive(step.address, step.uid), step.address);
          EXPECT_EQ(seat.id != 0, step.ok);
          holders[step.name] = std::make_shared<FakeHolder>();
          if (step.held) bench.policy.hold(seat, holders[step.name]);
          break;
        }
        case Step::hold: bench.policy.hold(seat, holders.at(step.name)); break;
        case Step::idle: EXPECT_EQ(bench.policy.idle(seat), step.ok); break;
        case Step::busy: EXPECT_TRUE(bench.policy.busy(seat)); break;
        case Step::request: {
          Headers headers;
          if (step.relayed) headers.add("x-forwarded-for", "198.51.100.9");
          EXPECT_EQ(bench.policy.request(seat, headers), step.ok);
          break;
        }
        case Step::leave: bench.policy.left(seat); break;
      }
      if (step.shed) ++closes[*step.shed];
      for (const auto& [name, holder] : holders) EXPECT_EQ(holder->closes, closes[name]) << name;
    }
  }
}

TEST(ConnectionPolicy, LogsRefusalsAtMostOnceASecond) {
  testing::LogCapture log("warn");
  Bench bench({1, 1, 0, 0, 0});
  const auto seated = bench.policy.admit(bench.arrive("203.0.113.1", std::nullopt), "203.0.113.1");
  ASSERT_NE(seated.id, 0u);
  for (const char* peer : {"203.0.113.2", "203.0.113.3", "203.0.113.4"}) {
    EXPECT_EQ(bench.policy.admit(bench.arrive(peer, std::nullopt), peer).id, 0u);
  }
  const auto refused = log.matching("연결이 너무 많아 새 연결을 닫았다");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("203.0.113.2"), std::string::npos) << refused[0];
}

}  // namespace
}  // namespace tavrel::adapters::http
