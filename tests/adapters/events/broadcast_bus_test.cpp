#include "adapters/events/broadcast_bus.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tavrel::adapters {
namespace {

using namespace std::chrono_literals;

struct BusFixture {
  std::chrono::steady_clock::time_point now{};
  boost::asio::io_context ioc;
  BroadcastBus bus;

  explicit BusFixture(std::size_t capacity = BroadcastBus::kRingCapacity)
      : bus(capacity, BroadcastBus::kKeep, [this] { return now; }, 1'700'000'000'123) {}

  void publish_heartbeats(int n) {
    for (int i = 0; i < n; ++i) bus.publish(domain::ChatEvent{domain::chat_event::Heartbeat{i}});
  }
  app::ReplayAnswer replay(std::optional<app::BusPosition> at) { return bus.replay_since(std::move(at)); }
  app::BusPosition at(std::uint64_t seq) { return app::BusPosition{bus.boot_id(), seq}; }
};

std::int64_t beat_of(const app::SharedEvent& e) { return std::get<domain::chat_event::Heartbeat>(*e).at_ms; }

TEST(BroadcastBus, BootIdAndNumberingStartAtOne) {
  BusFixture f;
  EXPECT_EQ(f.bus.boot_id(), "1700000000123");
  auto r0 = f.replay(std::nullopt);
  EXPECT_EQ(r0.current, 0u);
  EXPECT_FALSE(r0.missed);  // a first connection gets a reset
  f.publish_heartbeats(1);
  auto r1 = f.replay(f.at(0));
  EXPECT_EQ(r1.current, 1u);
  ASSERT_TRUE(r1.missed);
  ASSERT_EQ(r1.missed->size(), 1u);
  EXPECT_EQ((*r1.missed)[0].seq, 1u);
}

TEST(BroadcastBus, ReplayAnswersWhatWasMissedOrAReset) {
  BusFixture f;
  f.publish_heartbeats(5);
  struct Case {
    std::optional<app::BusPosition> at;
    bool replayed;
    std::size_t count;
  };
  const Case cases[] = {
      {f.at(5), true, 0},                                   // up to date: present and empty
      {f.at(2), true, 3},                                   // 3, 4, 5
      {f.at(6), false, 0},                                  // ahead of the bus
      {app::BusPosition{"1700000000124", 2}, false, 0},     // another run
      {app::BusPosition{"1700000000123 ", 2}, false, 0},    // one byte off
      {std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    auto r = f.replay(c.at);
    EXPECT_EQ(r.missed.has_value(), c.replayed);
    if (r.missed) {
      ASSERT_EQ(r.missed->size(), c.count);
      for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ((*r.missed)[i].seq, 5 - c.count + 1 + i);
    }
  }
}

TEST(BroadcastBus, RingKeepsTwoThousandEvents) {
  BusFixture f;
  f.publish_heartbeats(2000);
  auto all = f.replay(f.at(0));
  ASSERT_TRUE(all.missed);
  EXPECT_EQ(all.missed->size(), 2000u);
  f.publish_heartbeats(1);
  EXPECT_EQ(f.bus.ring_size(), 2000u);
  EXPECT_FALSE(f.replay(f.at(0)).missed);  // seq 1 left the ring
  auto rest = f.replay(f.at(1));
  ASSERT_TRUE(rest.missed);
  EXPECT_EQ(rest.missed->size(), 2000u);
}

TEST(BroadcastBus, EventsExpireAfterThreeHundredSeconds) {
  BusFixture f;
  f.publish_heartbeats(1);
  f.now += 300s;
  EXPECT_TRUE(f.replay(f.at(0)).missed);  // exactly 300 s old: still held
  f.now += 1ns;
  EXPECT_FALSE(f.replay(f.at(0)).missed);  // a quiet period expires it without a publish
  EXPECT_EQ(f.bus.ring_size(), 0u);
  EXPECT_TRUE(f.replay(f.at(1)).missed);  // up to date is still fine
}

TEST(BroadcastBus, ReplayAndReceiverNeitherOverlapNorLeaveAGap) {
  BusFixture f;
  f.publish_heartbeats(3);
  auto r = f.replay(f.at(1));
  f.publish_heartbeats(2);
  ASSERT_TRUE(r.missed);
  std::vector<std::uint64_t> seen;
  for (auto& e : *r.missed) seen.push_back(e.seq);
  while (auto item = r.live->try_next()) seen.push_back(std::get<app::Sequenced>(*item).seq);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST(BroadcastBus, LiveSubscribersGetEventsInOrderAndSlowOnesAreToldWhatTheyLost) {
  BusFixture f;
  auto rx = f.bus.subscribe();
  f.publish_heartbeats(BroadcastBus::kChannelCapacity + 3);
  auto first = rx->try_next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<app::BusReceiver<app::SharedEvent>::Lagged>(*first));
  EXPECT_EQ(std::get<app::BusReceiver<app::SharedEvent>::Lagged>(*first).missed, 3u);
  auto next = rx->try_next();
  ASSERT_TRUE(next);
  EXPECT_EQ(beat_of(std::get<app::SharedEvent>(*next)), 3);
}

// A receiver without deltas sees every other event, in order, and no piece of a streaming answer; the ring and the
// plain receivers still get the pieces.
TEST(BroadcastBus, AReceiverWithoutDeltasSeesEverythingButThePieces) {
  using namespace domain::chat_event;
  BusFixture f;
  auto all = f.bus.subscribe();
  auto quiet = f.bus.subscribe_without_deltas();
  f.bus.publish(domain::ChatEvent{Heartbeat{1}});
  f.bus.publish(domain::ChatEvent{MessageDelta{"t", "m", "조각"}});
  f.bus.publish(domain::ChatEvent{MessageDelta{"t", "m", "더"}});
  f.bus.publish(domain::ChatEvent{MessageEnded{"t", "m", true, {}}});
  f.bus.publish(domain::ChatEvent{Heartbeat{2}});
  auto kinds = [](app::BusReceiver<app::SharedEvent>& rx) {
    std::vector<std::size_t> out;
    while (auto item = rx.try_next()) out.push_back(std::get<app::SharedEvent>(*item)->index());
    return out;
  };
  const std::size_t beat = domain::ChatEvent{Heartbeat{}}.index();
  const std::size_t delta = domain::ChatEvent{MessageDelta{}}.index();
  const std::size_t ended = domain::ChatEvent{MessageEnded{}}.index();
  EXPECT_EQ(kinds(*quiet), (std::vector<std::size_t>{beat, ended, beat}));
  EXPECT_EQ(kinds(*all), (std::vector<std::size_t>{beat, delta, delta, ended, beat}));
  EXPECT_EQ(f.bus.ring_size(), 5u);
}

TEST(BroadcastBus, PublishingWithoutReadersStillNumbersAndKeeps) {
  BusFixture f;
  f.publish_heartbeats(3);
  EXPECT_EQ(f.bus.ring_size(), 3u);
  EXPECT_EQ(f.replay(std::nullopt).current, 3u);
}

TEST(BroadcastBus, AWaitingReaderWakesOnPublish) {
  BusFixture f;
  std::shared_ptr<app::BusReceiver<app::SharedEvent>> rx = f.bus.subscribe();
  auto got = std::make_shared<std::int64_t>(-1);
  boost::asio::co_spawn(
      f.ioc,
      [](std::shared_ptr<app::BusReceiver<app::SharedEvent>> r,
         std::shared_ptr<std::int64_t> out) -> boost::asio::awaitable<void> {
        auto item = co_await r->next();
        *out = beat_of(std::get<app::SharedEvent>(item));
      }(rx, got),
      boost::asio::detached);
  f.ioc.poll();
  EXPECT_EQ(*got, -1);
  f.bus.publish(domain::ChatEvent{domain::chat_event::Heartbeat{42}});
  f.ioc.restart();
  f.ioc.poll();
  EXPECT_EQ(*got, 42);
}

namespace stream_marks {

namespace ce = domain::chat_event;

domain::ChatEvent started(std::string thread, std::string id, domain::Delivery delivery = domain::Delivery::streaming) {
  domain::Message m;
  m.id = std::move(id);
  m.thread_id = std::move(thread);
  m.author = domain::Author::agent;
  m.delivery = delivery;
  return domain::ChatEvent{ce::MessageStarted{std::move(m)}};
}
domain::ChatEvent delta(std::string thread, std::string id, std::string text) {
  return domain::ChatEvent{ce::MessageDelta{std::move(thread), std::move(id), std::move(text)}};
}
domain::ChatEvent ended(std::string thread, std::string id) {
  return domain::ChatEvent{ce::MessageEnded{std::move(thread), std::move(id), true, std::nullopt}};
}

// "id started ended text" for each answer of the mark, sorted.
std::vector<std::string> answers_of(const app::StreamMark& mark) {
  std::vector<std::string> out;
  for (const auto& a : mark.answers)
    out.push_back(a.message_id + " " + std::to_string(a.started) + " " + (a.ended ? "ended" : "open") + " " + a.text);
  std::ranges::sort(out);
  return out;
}

// A mark holds, for each answer of its thread, exactly the deltas numbered up to it; answers of other threads,
// messages that never streamed and deltas of answers it does not follow stay out.
TEST(BroadcastBusStreamMark, HoldsTheDeltasNumberedUpToIt) {
  BusFixture f;
  f.bus.publish(started("t", "m1"));                          // 1
  f.bus.publish(delta("t", "m1", "가"));                      // 2
  f.bus.publish(started("t", "u", domain::Delivery::done));   // 3: a user message never streams
  f.bus.publish(started("o", "m2"));                          // 4
  f.bus.publish(delta("o", "m2", "x"));                       // 5
  f.bus.publish(delta("t", "stray", "?"));                    // 6: an answer it never saw start
  f.bus.publish(delta("t", "m1", "나"));                      // 7
  auto mark = f.bus.stream_mark("t");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->boot_id, "1700000000123");
  EXPECT_EQ(mark->seq, 7u);
  EXPECT_EQ(answers_of(*mark), std::vector<std::string>{"m1 1 open 가나"});

  f.bus.publish(delta("t", "m1", "다"));  // 8
  f.bus.publish(ended("t", "m1"));        // 9
  f.bus.publish(delta("t", "m1", "!"));   // 10: after its end, nothing is added
  f.bus.publish(started("t", "m3"));      // 11
  mark = f.bus.stream_mark("t");
  EXPECT_EQ(mark->seq, 11u);
  EXPECT_EQ(answers_of(*mark), (std::vector<std::string>{"m1 1 ended ", "m3 11 open "}));
  EXPECT_EQ(answers_of(*f.bus.stream_mark("o")), std::vector<std::string>{"m2 4 open x"});
  EXPECT_EQ(answers_of(*f.bus.stream_mark("nobody")), std::vector<std::string>{});
}

// An ended answer is followed as long as the ring keeps events, an untouched open one for kFollowIdle; past
// kFollowedAnswers the longest untouched goes first.
TEST(BroadcastBusStreamMark, FollowsWithinItsBounds) {
  BusFixture f;
  f.bus.publish(started("t", "done"));
  f.bus.publish(ended("t", "done"));
  f.bus.publish(started("t", "idle"));
  f.now += BroadcastBus::kKeep + 1s;
  f.bus.publish(started("t", "fresh"));
  EXPECT_EQ(answers_of(*f.bus.stream_mark("t")), (std::vector<std::string>{"fresh 4 open ", "idle 3 open "}));
  f.now += BroadcastBus::kFollowIdle;
  f.bus.publish(delta("t", "fresh", "a"));  // touched: stays
  f.bus.publish(started("t", "next"));
  EXPECT_EQ(answers_of(*f.bus.stream_mark("t")), (std::vector<std::string>{"fresh 4 open a", "next 6 open "}));

  for (std::size_t i = 0; i < BroadcastBus::kFollowedAnswers; ++i) {
    f.now += 1ms;
    f.bus.publish(started("many", "a" + std::to_string(i)));
  }
  EXPECT_EQ(f.bus.followed_answers(), BroadcastBus::kFollowedAnswers);
  EXPECT_EQ(answers_of(*f.bus.stream_mark("t")), std::vector<std::string>{});  // the oldest went first
  EXPECT_EQ(f.bus.stream_mark("many")->answers.size(), BroadcastBus::kFollowedAnswers);
}

// The followed texts are bounded in bytes as well as in answers: past kFollowedBytes the answer touched longest ago
// goes first, and one whose text alone passes the bound is followed no more (its later pieces change nothing);
// the count holds what the texts take.
TEST(BroadcastBusStreamMark, FollowedTextsAreBoundedInBytes) {
  BusFixture f(4);  // the ring keeps few of the large pieces
  const std::string mib(1024 * 1024, 'x');
  const auto text_of = [&](const std::string& thread, const std::string& id) -> std::optional<std::size_t> {
    const auto mark = f.bus.stream_mark(thread);
    for (const auto& a : mark->answers)
      if (a.message_id == id) return a.text.size();
    return std::nullopt;
  };
  f.bus.publish(started("t", "a"));
  f.bus.publish(started("t", "done"));
  f.bus.publish(ended("t", "done"));
  for (int i = 0; i < 10; ++i) f.bus.publish(delta("t", "a", mib));
  f.bus.publish(started("u", "b"));
  EXPECT_GE(f.bus.followed_bytes(), 10 * mib.size());
  // "done" and then "a" were touched before "b": they make the room when b's text needs it.
  std::size_t sent = 0;
  while (text_of("t", "a")) {
    f.now += 1ms;
    f.bus.publish(delta("u", "b", mib));
    sent += mib.size();
    EXPECT_LE(f.bus.followed_bytes(), BroadcastBus::kFollowedBytes);
    ASSERT_LT(sent, BroadcastBus::kFollowedBytes);
  }
  EXPECT_EQ(text_of("t", "done"), std::nullopt);
  EXPECT_EQ(text_of("u", "b"), sent);
  EXPECT_GE(f.bus.followed_bytes(), sent);
  EXPECT_EQ(f.bus.followed_answers(), 1u);

  // One answer alone past the bound: the others go, then it.
  f.bus.publish(started("v", "c"));
  f.bus.publish(started("w", "small"));
  f.bus.publish(delta("w", "small", "s"));
  for (std::size_t sent = 0; sent <= BroadcastBus::kFollowedBytes; sent += mib.size())
    f.bus.publish(delta("v", "c", mib));
  EXPECT_EQ(text_of("v", "c"), std::nullopt);
  EXPECT_EQ(f.bus.followed_answers(), 0u);
  EXPECT_EQ(f.bus.followed_bytes(), 0u);
  f.bus.publish(delta("v", "c", "more"));
  EXPECT_EQ(f.bus.followed_answers(), 0u);
  // A new answer is followed as ever.
  f.bus.publish(started("v", "d"));
  f.bus.publish(delta("v", "d", "가"));
  const std::string d_started = std::to_string(f.bus.replay_since(std::nullopt).current - 1);
  EXPECT_EQ(answers_of(*f.bus.stream_mark("v")), std::vector<std::string>{"d " + d_started + " open 가"});
}

}  // namespace stream_marks

}  // namespace
}  // namespace tavrel::adapters
