// The connection caps: which idle connection a new one displaces at a caller's cap and at the total, the rooms kept
// for loopback callers and the owner, the closing connections counted until they have closed, and seats given back.
#include "adapters/http/caps/connection_seats.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrel::adapters::http {
namespace {

using Caller = ConnectionSeats::Caller;

// One step: a new connection (with what it is expected to get), a connection going idle or busy (with what it is
// told), one found to be another caller (with what it gets as that one), or a close.
struct Step {
  enum Kind { admit, idle, busy, recast, left } kind;
  std::uint64_t id;
  Caller caller = {};
  bool admitted = true;  // admit: seated; idle, busy: not told to close
  std::optional<std::uint64_t> shed = std::nullopt;
};

Caller remote(std::string key) { return {std::move(key), false, false}; }
Caller local(std::string key = "127.0.0.1#1000") { return {std::move(key), true, false}; }
Caller owner() { return {"127.0.0.1#0", true, true}; }

Step arrive(std::uint64_t id, Caller caller, std::optional<std::uint64_t> shed = std::nullopt) {
  return {Step::admit, id, std::move(caller), true, shed};
}
Step refused(std::uint64_t id, Caller caller) { return {Step::admit, id, std::move(caller), false}; }
Step ask(std::uint64_t id, bool open = true) { return {Step::busy, id, {}, open}; }
Step wait(std::uint64_t id, bool open = true) { return {Step::idle, id, {}, open}; }
Step leave(std::uint64_t id) { return {Step::left, id}; }
Step relayed(std::uint64_t id, bool admitted = true, std::optional<std::uint64_t> shed = std::nullopt) {
  return {Step::recast, id, remote("relayed"), admitted, shed};
}

struct Case {
  std::string name;
  ConnectionSeats::Limits limits;
  std::vector<Step> steps;
  std::size_t open;     // seats held at the end
  std::size_t closing;  // connections closing at the end
};

TEST(ConnectionSeats, NewConnectionsTakeTheSeatsOfIdleOnes) {
  const auto a = remote("a");
  const auto b = remote("b");
  const auto c = remote("c");
  const auto d = remote("d");
  const std::vector<Case> cases = {
      {"a caller at its cap displaces its own connection idle longest, at once",
       {10, 2, 0, 0, 10},
       {arrive(1, a), arrive(2, a), arrive(3, a, 1), arrive(4, a, 2)},
       2,
       2},
      {"a connection idle between requests goes like one that never asked; one with a request under way stays",
       {10, 2, 0, 0, 10},
       {arrive(1, a), ask(1), arrive(2, a), ask(2), wait(1), arrive(3, a, 1), ask(3), refused(4, a)},
       2,
       1},
      {"idle longest first, counted from when each last went idle",
       {10, 3, 0, 0, 10},
       {arrive(1, a), arrive(2, a), arrive(3, a), ask(1), ask(2), wait(2), wait(1), arrive(4, a, 3), arrive(5, a, 2),
        arrive(6, a, 1)},
       3,
       3},
      {"at its own cap a caller never displaces another caller's connection",
       {10, 2, 0, 0, 10},
       {arrive(1, b), arrive(2, a), arrive(3, a), ask(2), ask(3), refused(4, a)},
       3,
       0},
      {"at the total the caller holding the most seats gives one up, though another's waited longer",
       {4, 10, 0, 0, 10},
       {arrive(1, a), arrive(2, b), arrive(3, b), arrive(4, b), arrive(5, c, 2), arrive(6, d, 3), arrive(7, c, 1)},
       4,
       3},
      {"among callers holding as many seats, the connection idle longest goes",
       {3, 10, 0, 0, 10},
       {arrive(1, a), arrive(2, b), arrive(3, c), ask(1), ask(2), wait(2), arrive(4, d, 3)},
       3,
       1},
      {"a caller whose connections are all busy is passed over",
       {3, 10, 0, 0, 10},
       {arrive(1, a), arrive(2, a), ask(1), ask(2), arrive(3, b), arrive(4, c, 3)},
       3,
       1},
      {"a remote caller stops short of the loopback room; loopback callers use it",
       {4, 10, 2, 0, 10},
       {arrive(1, a), arrive(2, b), ask(1), ask(2), refused(3, c), arrive(4, local()), arrive(5, local()), ask(4),
        ask(5), refused(6, local())},
       4,
       0},
      {"a remote caller past the room displaces an idle loopback connection rather than be turned away",
       {3, 10, 1, 0, 10},
       {arrive(1, a), ask(1), arrive(2, local()), arrive(3, local()), arrive(4, b, 2)},
       3,
       1},
      {"the owner's room: everyone else stops short of it, and the owner takes it without shedding anyone",
       {4, 10, 0, 2, 10},
       {arrive(1, a), arrive(2, local()), ask(1), ask(2), refused(3, b), refused(4, local("127.0.0.1#1001")),
        arrive(5, owner()), arrive(6, owner()), arrive(7, owner(), 5)},
       4,
       1},
      {"the owner's idle connections never go for anyone else",
       {3, 10, 0, 0, 10},
       {arrive(1, owner()), arrive(2, owner()), arrive(3, a), ask(3), refused(4, b), refused(5, local())},
       3,
       0},
      {"the owner at the total displaces someone else's idle connection before its own",
       {3, 10, 0, 1, 10},
       {arrive(1, owner()), arrive(2, local()), arrive(3, local()), arrive(4, owner(), 2)},
       3,
       1},
      {"a closing connection is never picked twice, is told to close, and counts until it has closed; while the "
       "closing room is full nothing more is shed",
       {2, 10, 0, 0, 2},
       {arrive(1, a), arrive(2, b), arrive(3, c, 1), arrive(4, d, 2), wait(1, false), ask(2, false), refused(5, c),
        leave(1), arrive(6, c, 3)},
       2,
       2},
      {"connections of the owner's user that a proxy relays for others leave the owner's room to the owner; with no "
       "room among the callers relayed, one is not admitted",
       {4, 10, 0, 2, 10},
       {arrive(1, a), ask(1), arrive(2, owner()), ask(2), relayed(2), arrive(3, owner()), ask(3), relayed(3, false),
        arrive(4, owner()), refused(5, b)},
       4,
       0},
      {"a relayed connection past the bound takes the seat of an idle one in its way, never the owner's",
       {5, 10, 0, 2, 10},
       {arrive(1, owner()), arrive(2, a), arrive(3, a), arrive(4, a), arrive(5, owner()), ask(5), relayed(5, true, 2),
        arrive(6, owner())},
       5,
       1},
      {"an idle connection found to be relayed is shed as the callers relayed's, not kept as the owner's",
       {3, 10, 0, 1, 10},
       {arrive(1, owner()), relayed(1), arrive(2, b), arrive(3, c, 1), arrive(4, owner())},
       3,
       1},
      {"a closing connection found to be relayed stays closing, and is not counted again",
       {1, 10, 0, 0, 1},
       {arrive(1, owner()), arrive(2, owner(), 1), relayed(1), leave(1), arrive(3, owner(), 2)},
       1,
       1},
      {"a connection that closed gives its seat back",
       {2, 10, 0, 0, 10},
       {arrive(1, a), arrive(2, b), ask(1), ask(2), refused(3, c), leave(1), arrive(4, c)},
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSeats seats(c.limits);
    for (const auto& step : c.steps) {
      SCOPED_TRACE("connection " + std::to_string(step.id));
      switch (step.kind) {
        case Step::idle:
          EXPECT_EQ(seats.idle(step.id), step.admitted);
          break;
        case Step::busy:
          EXPECT_EQ(seats.busy(step.id), step.admitted);
          break;
        case Step::left:
          seats.left(step.id);
          break;
        case Step::recast: {
          const auto got = seats.recast(step.id, step.caller);
          EXPECT_EQ(got.admitted, step.admitted);
          EXPECT_EQ(got.shed, step.shed);
          break;
        }
        case Step::admit: {
          const auto got = seats.admit(step.id, step.caller);
          EXPECT_EQ(got.admitted, step.admitted);
          EXPECT_EQ(got.shed, step.shed);
          break;
        }
      }
    }
    EXPECT_EQ(seats.open(), c.open);
    EXPECT_EQ(seats.closing(), c.closing);
  }
}

TEST(ConnectionSeats, CountsEachCallersSeatsAndForgetsACallerWithNone) {
  ConnectionSeats seats({10, 10, 0, 0, 10});
  (void)seats.admit(1, remote("a"));
  (void)seats.admit(2, remote("a"));
  (void)seats.admit(3, remote("b"));
  EXPECT_EQ(seats.open_of("a"), 2u);
  seats.left(1);
  seats.left(2);
  EXPECT_EQ(seats.open_of("a"), 0u);
  EXPECT_EQ(seats.open_of("b"), 1u);
  // A caller seen again starts from nothing: its new connection is counted once, and idle.
  EXPECT_TRUE(seats.admit(4, remote("a")).admitted);
  EXPECT_EQ(seats.open_of("a"), 1u);
  // A connection closing is no longer among its caller's seats, and leaves nothing behind once closed.
  ConnectionSeats one({1, 10, 0, 0, 1});
  (void)one.admit(1, remote("a"));
  EXPECT_EQ(one.admit(2, remote("b")).shed, 1u);
  EXPECT_TRUE(one.closing(1));
  EXPECT_EQ(one.open_of("a"), 0u);
  one.left(1);
  EXPECT_FALSE(one.holds(1));
  EXPECT_EQ(one.closing(), 0u);
}

}  // namespace
}  // namespace tavrel::adapters::http
