#include "support/async/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async/async_clock.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/async/time_limit.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- channel ----

TEST(Channel, ReceiversDrainWhatIsBufferedAfterTheCloseThenSeeTheEnd) {
  asio::io_context io;
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full
  ch.close();
  EXPECT_FALSE(ch.try_send(4));  // closed
  std::vector<std::optional<int>> got;
  block_on(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(co_await ch.receive());
    EXPECT_FALSE(co_await ch.send(5));
  }());
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, ASenderWaitsForRoomAndValuesKeepTheirOrderAcrossThreads) {
  Runtime rt(3);
  rt.start();
  Channel<int> ch(1);
  Task producer = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) co_await ch.send(i);
    ch.close();
  });
  std::vector<int> got;
  Task consumer = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    while (auto v = co_await ch.receive()) got.push_back(*v);
  });
  ASSERT_TRUE(producer.wait_finished(5s));
  ASSERT_TRUE(consumer.wait_finished(5s));
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, AbortedWaitersEndAbortedAndTakeNothing) {
  asio::io_context io;
  Channel<int> ch(1);
  std::optional<std::optional<int>> got;
  Task receiver = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { got = co_await ch.receive(); });
  io.poll();
  receiver.abort();
  io.restart();
  io.run();
  EXPECT_EQ(receiver.end(), TaskEnd::aborted);
  EXPECT_FALSE(got.has_value());

  ASSERT_TRUE(ch.try_send(1));
  Task sender = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { co_await ch.send(2); });
  io.restart();
  io.poll();
  sender.abort();
  io.restart();
  io.run();
  EXPECT_EQ(sender.end(), TaskEnd::aborted);
  EXPECT_EQ(ch.try_receive(), 1);
  EXPECT_EQ(ch.try_receive(), std::nullopt);  // the aborted send put nothing in
}

// The close watch sleeps through the sends and receives that wake the channel's other waiters, and ends with the
// close; one cancelled first ends aborted.
TEST(Channel, TheCloseWatchWaitsForTheCloseItself) {
  asio::io_context io;
  Channel<int> ch(1);
  std::optional<boost::system::error_code> closed;
  ch.async_closed(asio::bind_executor(io.get_executor(), [&](boost::system::error_code ec) { closed = ec; }));
  io.poll();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ch.try_send(i));
    io.restart();
    io.poll();
    ASSERT_EQ(ch.try_receive(), i);
    io.restart();
    io.poll();
  }
  EXPECT_FALSE(closed.has_value());
  ch.close();
  io.restart();
  io.poll();
  EXPECT_EQ(closed, boost::system::error_code{});

  Channel<int> open(1);
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> aborted;
  open.async_closed(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io.get_executor(), [&](boost::system::error_code ec) { aborted = ec; })));
  ASSERT_TRUE(open.try_send(1));
  io.restart();
  io.poll();
  EXPECT_FALSE(aborted.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_EQ(aborted, asio::error::operation_aborted);
}

// ---- broadcast ----

std::vector<std::string> drain(BroadcastReceiver<int>& r) {
  std::vector<std::string> out;
  while (auto item = r.try_recv()) {
    if (item->is_value()) out.push_back(std::to_string(*item->value));
    else if (item->is_lagged()) out.push_back("lagged " + std::to_string(item->missed));
    else {
      out.push_back("closed");
      break;
    }
  }
  return out;
}

TEST(Broadcast, EachReceiverGetsEverythingSentAfterItSubscribedInOrder) {
  BroadcastSender<int> tx(8);
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(drain(early), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"3"}));
}

TEST(Broadcast, ASlowReceiverIsToldHowManyItMissedThenGoesOnWithTheOldestHeld) {
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  std::vector<std::string> fast_got;
  for (int i = 0; i < 10; ++i) {
    tx.send(i);  // never waits, however far behind `slow` is
    auto seen = drain(fast);
    fast_got.insert(fast_got.end(), seen.begin(), seen.end());
  }
  EXPECT_EQ(drain(slow), (std::vector<std::string>{"lagged 6", "6", "7", "8", "9"}));
  EXPECT_EQ(fast_got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST(Broadcast, SendingWithoutReceiversDropsTheValue) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  {
    auto gone = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 1u);
    tx.send(2);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(3), 0u);
  auto r = tx.subscribe();
  tx.send(4);
  EXPECT_EQ(drain(r), (std::vector<std::string>{"4"}));
}

TEST(Broadcast, ReceiversDrainThenSeeClosedOnceTheLastSenderIsGone) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto r = tx->subscribe();
  std::optional<BroadcastSender<int>> copy(*tx);
  tx->send(1);
  tx.reset();
  copy->send(2);
  EXPECT_EQ(drain(r), (std::vector<std::string>{"1", "2"}));  // one sender left: still open
  copy.reset();
  EXPECT_EQ(drain(r), (std::vector<std::string>{"closed"}));
}

TEST(Broadcast, AWaitingReceiverWakesForASendFromAnotherThreadAndForTheClose) {
  Runtime rt(2);
  rt.start();
  std::optional<BroadcastSender<std::string>> tx(std::in_place, 128);  // room for all: no lag here
  auto rx = tx->subscribe();
  std::vector<std::string> got;
  Task reader = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (item.is_closed()) break;
      got.push_back(item.is_value() ? *item.value : "lagged");
    }
  });
  for (int i = 0; i < 100; ++i) {
    tx->send("v" + std::to_string(i));
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // let the reader catch up and wait again
  }
  tx.reset();
  ASSERT_TRUE(reader.wait_finished(5s));
  EXPECT_EQ(reader.end(), TaskEnd::completed);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], "v" + std::to_string(i));
}

TEST(Broadcast, ManyReceiversWaitingOnSeveralThreadsEachGetEveryValueInOrder) {
  // A send wakes its waiting receivers after letting go of the channel's lock: none may be lost on the way,
  // whether it waits already, is about to wait, or is still reading the values before. The receivers are spread
  // over a shared pool (each on a strand) and three one-thread loops (none), and a send hands each loop all of
  // its waiters at once.
  constexpr int kReceivers = 64;
  constexpr int kValues = 300;
  Runtime rt(4, 3);
  rt.start();
  std::vector<asio::any_io_executor> places = rt.side_loops();
  places.push_back(rt.executor());
  std::optional<BroadcastSender<int>> tx(std::in_place, kValues);  // room for all: no lag here
  std::vector<std::vector<int>> got(kReceivers);
  std::vector<Task> readers;
  for (int r = 0; r < kReceivers; ++r) {
    auto job = [rx = tx->subscribe(), &mine = got[r]]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await rx.recv();
        if (item.is_closed()) break;
        mine.push_back(item.is_value() ? *item.value : -1);
      }
    };
    readers.push_back(Task::spawn(places[static_cast<std::size_t>(r) % places.size()], std::move(job)));
  }
  for (int i = 0; i < kValues; ++i) {
    tx->send(i);
    if (i % 25 == 0) std::this_thread::sleep_for(1ms);  // let the readers catch up and wait again
  }
  tx.reset();
  for (auto& reader : readers) {
    ASSERT_TRUE(reader.wait_finished(10s));
    EXPECT_EQ(reader.end(), TaskEnd::completed);
  }
  std::vector<int> all(kValues);
  for (int i = 0; i < kValues; ++i) all[i] = i;
  for (int r = 0; r < kReceivers; ++r) EXPECT_EQ(got[r], all) << "receiver " << r;
}

TEST(Broadcast, AnAbortedReceiveLeavesTheChannelWorking) {
  asio::io_context io;
  BroadcastSender<int> tx(4);
  Task t = Task::spawn(io.get_executor(), [rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
    co_await rx.recv();
  });
  io.poll();
  EXPECT_EQ(tx.receiver_count(), 1u);
  t.abort();
  io.restart();
  io.run();
  EXPECT_EQ(t.end(), TaskEnd::aborted);
  t = Task();
  EXPECT_EQ(tx.receiver_count(), 0u);  // the receiver went with the task
  auto r = tx.subscribe();
  tx.send(5);
  EXPECT_EQ(drain(r), (std::vector<std::string>{"5"}));
}

// Receivers waiting on one loop read one copy of the newest values that the loop takes from the channel: one that
// fell behind while its neighbour on the same loop kept up must still be told exactly how many values it lost.
TEST(Broadcast, AReceiverBehindItsNeighbourOnTheSameLoopIsToldWhatItLost) {
  asio::io_context io;
  BroadcastSender<int> tx(4);
  auto slow = tx.subscribe();
  std::vector<std::string> quick;
  asio::co_spawn(io, [rx = tx.subscribe(), &quick]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (item.is_closed()) co_return;
      quick.push_back(item.is_value() ? std::to_string(*item.value) : "lagged " + std::to_string(item.missed));
    }
  }, asio::detached);
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.poll();  // the neighbour takes each value before the next is sent
    tx.send(i);
  }
  io.restart();
  io.poll();
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto item = block_on(io, slow.recv());
    got.push_back(item.is_value() ? std::to_string(*item.value) : "lagged " + std::to_string(item.missed));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"lagged 6", "6", "7", "8", "9"}));
  EXPECT_EQ(quick, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  tx.close();
  io.restart();
  io.run();  // the neighbour sees the end
}

// A loop that goes away while its receivers wait takes their wake-up of the channel with it; receivers on a later
// loop (here one at the very same address) must still be woken by the sends.
TEST(Broadcast, ReceiversOnALoopThatReplacesATornDownOneAreStillWoken) {
  BroadcastSender<int> tx(8);
  std::optional<asio::io_context> io;
  io.emplace();
  bool first_woke = false;
  asio::co_spawn(*io, [rx = tx.subscribe(), &first_woke]() mutable -> asio::awaitable<void> {
    co_await rx.recv();
    first_woke = true;
  }, asio::detached);
  io->poll();  // it waits: the channel is to wake this loop
  io.reset();  // the loop goes with the waiting receiver
  EXPECT_FALSE(first_woke);

  io.emplace();
  std::vector<int> got;
  asio::co_spawn(*io, [rx = tx.subscribe(), &got]() mutable -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (item.is_closed()) co_return;
      got.push_back(item.is_value() ? *item.value : -1);
    }
  }, asio::detached);
  io->poll();
  tx.send(1);
  io->restart();
  io->poll();
  tx.send(2);
  io->restart();
  io->poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  tx.close();
  io->restart();
  io->run();
}

// ---- one-shot ----

TEST(Oneshot, DeliversTheValueAcrossThreads) {
  Runtime rt(1);
  rt.start();
  auto [tx, rx] = oneshot<std::string>();
  std::optional<std::string> got;
  Task t = Task::spawn(rt.executor(), [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    got = co_await rx.recv();
  });
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(tx.send("answer"));
  ASSERT_TRUE(t.wait_finished(5s));
  EXPECT_EQ(got, "answer");
}

TEST(Oneshot, DroppingTheSenderWakesTheReceiverWithClosed) {
  asio::io_context io;
  auto [tx, rx] = oneshot<int>();
  std::optional<std::optional<int>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
  io.poll();
  EXPECT_FALSE(got.has_value());
  { auto gone = std::move(tx); }
  io.restart();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Oneshot, SendingToAGoneReceiverReportsFalse) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2));  // used up
}

TEST(Oneshot, AReceiveBoundedByATimeLimitGivesUpWhenTheClockPasses) {
  asio::io_context io;
  ManualClock clock;
  auto [tx, rx] = oneshot<int>();
  std::optional<std::optional<std::optional<int>>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await within_ms(clock, 15'000, rx.recv()); },
                 asio::detached);
  io.poll();
  clock.advance(14'999);
  io.restart();
  io.poll();
  EXPECT_FALSE(got.has_value());
  clock.advance(1);
  io.restart();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);  // the limit, not a value and not "closed"
  // The receiver is still there: a late answer is accepted and can be picked up.
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(rx.try_recv(), 9);
}

}  // namespace
}  // namespace tavrel::async
