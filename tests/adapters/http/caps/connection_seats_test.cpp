// The connection caps: which connection a new one displaces at a peer's cap and at the total, the room kept for
// loopback, and seats given back.
#include "adapters/http/caps/connection_seats.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::adapters::http {
namespace {

// One step: a new connection (with what it is expected to get), a first request, or a close.
struct Step {
  enum Kind { admit, spoke, left } kind;
  std::uint64_t id;
  std::string peer = {};
  bool loopback = false;
  bool admitted = true;
  std::optional<std::uint64_t> shed = std::nullopt;
};

Step arrive(std::uint64_t id, std::string peer, bool admitted = true) {
  return {Step::admit, id, std::move(peer), false, admitted};
}
Step arrive_local(std::uint64_t id, bool admitted = true) { return {Step::admit, id, "127.0.0.1", true, admitted}; }
// A new connection that is not seated yet: `victim` gives its seat up for it, once closed.
Step displace(std::uint64_t id, std::string peer, std::uint64_t victim) {
  return {Step::admit, id, std::move(peer), false, false, victim};
}
Step speak(std::uint64_t id) { return {Step::spoke, id}; }
Step leave(std::uint64_t id) { return {Step::left, id}; }

struct Case {
  std::string name;
  ConnectionSeats::Limits limits;
  std::vector<Step> steps;
  std::size_t open;  // seats held at the end
};

TEST(ConnectionSeats, NewConnectionsTakeTheSeatsOfTheOldestQuietOnes) {
  const std::vector<Case> cases = {
      {"a peer at its cap displaces its own oldest quiet connection",
       {10, 2, 0},
       {arrive(1, "a"), arrive(2, "a"), displace(3, "a", 1), leave(1), arrive(3, "a"), displace(4, "a", 2), leave(2),
        arrive(4, "a")},
       2},
      {"connections that asked for something keep their seats; the quiet one goes",
       {10, 2, 0},
       {arrive(1, "a"), speak(1), arrive(2, "a"), displace(3, "a", 2), leave(2), arrive(3, "a")},
       2},
      {"a peer at its cap with no quiet connection is turned away",
       {10, 2, 0},
       {arrive(1, "a"), arrive(2, "a"), speak(1), speak(2), arrive(3, "a", false)},
       2},
      {"at its own cap a peer never displaces another peer's connection",
       {10, 2, 0},
       {arrive(1, "b"), arrive(2, "a"), arrive(3, "a"), speak(2), speak(3), arrive(4, "a", false)},
       3},
      {"at the total the oldest quiet connection of any peer goes",
       {3, 10, 0},
       {arrive(1, "a"), speak(1), arrive(2, "b"), arrive(3, "c"), displace(4, "d", 2), leave(2), arrive(4, "d")},
       3},
      {"a remote peer stops short of the loopback room; loopback uses it",
       {4, 10, 2},
       {arrive(1, "a"), arrive(2, "b"), speak(1), speak(2), arrive(3, "c", false), arrive_local(4), arrive_local(5),
        speak(4), speak(5), arrive_local(6, false)},
       4},
      {"a remote peer past the room displaces a quiet loopback connection rather than be turned away",
       {3, 10, 1},
       {arrive(1, "a"), speak(1), arrive_local(2), arrive_local(3), displace(4, "b", 2), leave(2), arrive(4, "b")},
       3},
      {"a connection that closed gives its seat back",
       {2, 10, 0},
       {arrive(1, "a"), arrive(2, "b"), speak(1), speak(2), arrive(3, "c", false), leave(1), arrive(4, "c")},
       2},
      {"a connection being shed holds its seat until it has closed, and is never picked twice",
       {3, 10, 0},
       {arrive(1, "a"), arrive(2, "b"), arrive(3, "c"), displace(4, "d", 1), displace(5, "e", 2), speak(1),
        displace(6, "f", 3), arrive(7, "g", false), leave(1), arrive(4, "d"), leave(2), arrive(5, "e")},
       3},
      {"a newcomer that gives up waiting leaves no seat behind",
       {1, 10, 0},
       {arrive(1, "a"), displace(2, "b", 1), leave(2), leave(1), arrive(3, "c")},
       1},
      {"a connection being shed still counts against its peer's cap",
       {10, 1, 0},
       {arrive(1, "a"), displace(2, "a", 1), arrive(3, "a", false), leave(1), arrive(2, "a"), displace(3, "a", 2)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSeats seats(c.limits);
    for (const auto& step : c.steps) {
      SCOPED_TRACE("connection " + std::to_string(step.id));
      if (step.kind == Step::spoke) {
        seats.spoke(step.id);
      } else if (step.kind == Step::left) {
        seats.left(step.id);
      } else {
        const auto got = seats.admit(step.id, step.peer, step.loopback);
        EXPECT_EQ(got.admitted, step.admitted);
        EXPECT_EQ(got.shed, step.shed);
      }
    }
    EXPECT_EQ(seats.open(), c.open);
  }
}

TEST(ConnectionSeats, CountsEachPeersSeatsAndForgetsAPeerWithNone) {
  ConnectionSeats seats({10, 10, 0});
  (void)seats.admit(1, "a", false);
  (void)seats.admit(2, "a", false);
  (void)seats.admit(3, "b", false);
  EXPECT_EQ(seats.open_of("a"), 2u);
  seats.left(1);
  seats.left(2);
  EXPECT_EQ(seats.open_of("a"), 0u);
  EXPECT_EQ(seats.open_of("b"), 1u);
  // A peer seen again starts from nothing: its new connection is quiet and counted once.
  EXPECT_TRUE(seats.admit(4, "a", false).admitted);
  EXPECT_EQ(seats.open_of("a"), 1u);
}

}  // namespace
}  // namespace tavrel::adapters::http
