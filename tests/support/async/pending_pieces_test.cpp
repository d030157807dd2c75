#include "support/async/pending_pieces.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/async/channel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
using Batch = PendingPieces::Batch;
using namespace std::chrono_literals;
constexpr std::chrono::milliseconds no_spacing{0};
constexpr std::chrono::milliseconds endless_spacing = 10min;  // never runs out within a test

// A store that keeps what it was given. While `hold` is set each write waits for a release; `failures` lists
// the outcome of the next writes (true: this one fails), then every write succeeds.
struct FakeStore {
  bool hold = false;
  std::deque<bool> failures;
  std::vector<Batch> calls;
  std::map<std::string, std::string> stored;
  Channel<int> gate{64};

  PendingPieces::Write writer() {
    return [this](Batch batch) -> asio::awaitable<Result<void>> {
      calls.push_back(batch);
      if (hold) (void)co_await gate.receive();
      const bool fails = !failures.empty() && failures.front();
      if (!failures.empty()) failures.pop_front();
      if (fails) co_return fail(Error::internal("disk full"));
      for (const auto& [key, text] : batch) stored[key] += text;
      co_return ok();
    };
  }
};

struct PendingPiecesTest : ::testing::Test {
  asio::io_context io;
  FakeStore store;
  // No spacing here: one write follows the other at once (the spacing has tests of its own below).
  std::shared_ptr<PendingPieces> pieces = std::make_shared<PendingPieces>(store.writer(), no_spacing);

  void add(std::string_view key, std::string_view text) { pieces->add(io.get_executor(), key, text); }
  void release() {
    ASSERT_TRUE(store.gate.try_send(1));
    io.restart();
    io.poll();
  }
  void settle_loop() {
    io.restart();
    io.poll();
  }
  // Runs the loop until `done` holds (or twenty seconds have passed, for the assertion after it to report).
  template <class Done>
  void run_until(Done done) {
    io.restart();
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < limit) io.run_one_for(10ms);
  }
};

// The first write never rests, however long the spacing: the steady clock counts from the machine's start, so a
// spacing longer than the machine has been up once made the first write wait out the rest of it.
TEST_F(PendingPiecesTest, TheFirstWriteBeginsAtOnceWhateverTheSpacing) {
  const auto past_the_boot = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()) + 1h;
  auto p = std::make_shared<PendingPieces>(store.writer(), past_the_boot);
  p->add(io.get_executor(), "a", "1");
  settle_loop();
  ASSERT_EQ(store.calls.size(), 1u);
  EXPECT_EQ(store.stored["a"], "1");
  p->add(io.get_executor(), "a", "2");
  settle_loop();
  EXPECT_EQ(store.calls.size(), 1u);  // the second one rests
  loop_tasks(io.get_executor()).abort_all();
  settle_loop();
}

TEST_F(PendingPiecesTest, PiecesThatComeWhileAWriteIsInFlightGoOutTogetherInTheirOrder) {
  store.hold = true;
  add("a", "1");
  settle_loop();
  ASSERT_EQ(store.calls.size(), 1u);  // the first write is in flight
  add("a", "2");
  add("b", "x");
  add("a", "3");
  add("b", "y");
  settle_loop();
  EXPECT_EQ(store.calls.size(), 1u);  // nothing more starts while one write is in flight
  release();
  ASSERT_EQ(store.calls.size(), 2u);
  EXPECT_EQ(store.calls[1], (Batch{{"a", "23"}, {"b", "xy"}}));
  release();
  EXPECT_EQ(store.stored, (std::map<std::string, std::string>{{"a", "123"}, {"b", "xy"}}));
  EXPECT_EQ(pieces->writes(), 2u);
}

TEST_F(PendingPiecesTest, PiecesAddedBeforeTheWriteBeginsRideInIt) {
  add("a", "1");
  add("a", "2");  // the write is started, not yet running
  settle_loop();
  ASSERT_EQ(store.calls.size(), 1u);
  EXPECT_EQ(store.calls[0], (Batch{{"a", "12"}}));
}

// Whatever happens to the writes, the close gets exactly what was not stored, so stored + taken is every
// piece once, in order.
TEST_F(PendingPiecesTest, TheCloseTakesWhatNoWriteStoredAndNothingTwice) {
  struct Case {
    const char* name;
    std::deque<bool> failures;
    std::optional<std::string> stored;  // none: the order of the close and the second write decides
  };
  const std::vector<Case> cases = {
      {"every write succeeds", {}, std::nullopt},
      {"the first write fails: its pieces wait in front of the newer ones", {true}, ""},
      {"the second write fails", {false, true}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore fake;
    fake.failures = c.failures;
    auto p = std::make_shared<PendingPieces>(fake.writer(), no_spacing);
    fake.hold = true;
    p->add(io.get_executor(), "a", "1");
    io.restart();
    io.poll();
    p->add(io.get_executor(), "a", "2");
    p->add(io.get_executor(), "a", "3");
    // The close waits for the write in flight before it takes anything.
    std::optional<std::string> taken;
    Task closer = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { taken = co_await p->take("a"); });
    io.restart();
    io.poll();
    EXPECT_FALSE(taken.has_value());
    for (int i = 0; i < 4 && !taken; ++i) {
      (void)fake.gate.try_send(1);
      io.restart();
      io.poll();
    }
    ASSERT_TRUE(taken.has_value());
    // A write started after the first one may still be in flight; let it end.
    for (int i = 0; i < 4; ++i) (void)fake.gate.try_send(1);
    io.restart();
    io.poll();
    EXPECT_EQ(fake.stored["a"] + *taken, "123");
    if (c.stored) {
      EXPECT_EQ(fake.stored["a"], *c.stored);
    }
  }
}

TEST_F(PendingPiecesTest, AFailedWriteIsCarriedByTheNextOneAndNoWriteRunsUntilThen) {
  store.failures = {true};
  add("a", "1");
  settle_loop();
  ASSERT_EQ(store.calls.size(), 1u);
  settle_loop();
  EXPECT_EQ(store.calls.size(), 1u);  // no retry loop against a failing store
  add("a", "2");
  settle_loop();
  ASSERT_EQ(store.calls.size(), 2u);
  EXPECT_EQ(store.calls[1], (Batch{{"a", "12"}}));
  EXPECT_EQ(store.stored["a"], "12");

  // A close that could not be written puts its text back in front of what came since.
  add("b", "3");
  pieces->restore("b", "12");
  settle_loop();
  EXPECT_EQ(store.stored["b"], "123");
}

TEST_F(PendingPiecesTest, SettleReturnsOnceEveryPieceTakenBeforeItIsWritten) {
  store.hold = true;
  add("a", "1");
  settle_loop();
  add("a", "2");  // waits behind the write in flight
  bool settled = false;
  Task reader = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await pieces->settle();
    settled = true;
  });
  settle_loop();
  EXPECT_FALSE(settled);
  release();
  EXPECT_FALSE(settled);  // "2" is in the second write now
  release();
  EXPECT_TRUE(settled);
  EXPECT_EQ(store.stored["a"], "12");

  // With nothing waiting or in flight it does not wait at all.
  bool again = false;
  block_on(io, [&]() -> asio::awaitable<void> {
    co_await pieces->settle();
    again = true;
  }());
  EXPECT_TRUE(again);
}

// While pieces keep coming, the next write waits out the spacing since the last one began, and carries what came
// meanwhile in one batch.
TEST_F(PendingPiecesTest, WhilePiecesKeepComingTheNextWriteWaitsOutTheSpacing) {
  constexpr auto spacing = 30ms;
  auto p = std::make_shared<PendingPieces>(store.writer(), spacing);
  const auto first = std::chrono::steady_clock::now();
  p->add(io.get_executor(), "a", "1");
  settle_loop();
  ASSERT_EQ(store.calls.size(), 1u);  // the first write begins at once
  p->add(io.get_executor(), "a", "2");
  p->add(io.get_executor(), "b", "x");
  p->add(io.get_executor(), "a", "3");
  settle_loop();
  EXPECT_EQ(store.calls.size(), 1u);  // resting
  io.restart();
  while (store.calls.size() < 2 && std::chrono::steady_clock::now() - first < 2s) io.run_one_for(50ms);
  ASSERT_EQ(store.calls.size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - first, spacing);
  EXPECT_EQ(store.calls[1], (Batch{{"a", "23"}, {"b", "x"}}));
}

// A reader that settles cuts the rest short; a close takes what waits without waiting for the rest; an abort during
// the rest ends the writer and keeps the pieces for the close.
TEST_F(PendingPiecesTest, NoOneWaitsForTheRest) {
  struct Case {
    const char* name;
    std::function<void(PendingPiecesTest&, PendingPieces&)> act;
    std::size_t writes;       // store calls afterwards
    std::string stored;       // what the store holds of "a"
    std::string left_for_close;  // what a close then takes
  };
  const std::vector<Case> cases = {
      {"settle",
       [](PendingPiecesTest& t, PendingPieces& p) {
         bool settled = false;
         Task reader = Task::spawn(t.io.get_executor(), [&]() -> asio::awaitable<void> {
           co_await p.settle();
           settled = true;
         });
         t.run_until([&] { return settled; });
         EXPECT_TRUE(settled);
       },
       2, "12", ""},
      {"close", [](PendingPiecesTest&, PendingPieces&) {}, 1, "1", "2"},
      {"abort",
       [](PendingPiecesTest& t, PendingPieces& p) {
         loop_tasks(t.io.get_executor()).abort_all();
         t.settle_loop();
         bool settled = false;
         block_on(t.io, [&]() -> asio::awaitable<void> {
           co_await p.settle();  // no writer is left to wait for
           settled = true;
         }());
         EXPECT_TRUE(settled);
       },
       1, "1", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore fake;
    auto p = std::make_shared<PendingPieces>(fake.writer(), endless_spacing);
    p->add(io.get_executor(), "a", "1");
    run_until([&] { return fake.stored["a"] == "1"; });  // the first write is done
    ASSERT_EQ(fake.calls.size(), 1u);
    p->add(io.get_executor(), "a", "2");  // the writer rests
    settle_loop();
    c.act(*this, *p);
    EXPECT_EQ(fake.calls.size(), c.writes);
    EXPECT_EQ(fake.stored["a"], c.stored);
    EXPECT_EQ(block_on(io, p->take("a")), c.left_for_close);
    loop_tasks(io.get_executor()).abort_all();  // a writer still resting
    settle_loop();
  }
}

}  // namespace
}  // namespace tavrel::async
