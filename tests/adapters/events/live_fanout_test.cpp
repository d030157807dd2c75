// The chat streams of one loop over the real bus: the live events reach every stream through the loop's one
// fan-out, joined after each stream's replay with nothing lost or doubled; a slow stream goes on alone; the fan-out
// goes with its last stream.
#include "adapters/events/live_fanout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/events/stream.hpp"
#include "adapters/events/broadcast_bus.hpp"
#include "support/async/task.hpp"

namespace tavrel::adapters::events {
namespace {

namespace asio = boost::asio;
namespace ce = domain::chat_event;

constexpr std::string_view kReset = "event: reset\ndata: {}\n\n";

// The n-th event published by a test: a piece of thread t1, of t2, or an event of no thread, in turn.
domain::ChatEvent nth_event(std::uint64_t n) {
  switch (n % 3) {
    case 1:
      return ce::MessageDelta{"t1", "m", "piece " + std::to_string(n)};
    case 2:
      return ce::MessageDelta{"t2", "m", "piece " + std::to_string(n)};
    default:
      return ce::Heartbeat{static_cast<std::int64_t>(n)};
  }
}

// One client of a stream: the events it read, one string each, and whether its stream ended.
struct Client {
  std::shared_ptr<http::EventStream> stream;
  std::optional<std::string> filter;
  std::mutex mu;
  std::vector<std::string> frames;
  bool ended = false;

  std::vector<std::string> read() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

// Reads `client`'s stream on `ex` until it ends, or until it has read `stop_after` events (the client then stops
// reading, its connection open).
void start_reading(const asio::any_io_executor& ex, Client& client,
                   std::size_t stop_after = std::numeric_limits<std::size_t>::max()) {
  asio::co_spawn(
      ex,
      [&client, stop_after]() -> asio::awaitable<void> {
        while (client.count() < stop_after) {
          auto chunk = co_await client.stream->next();
          std::lock_guard lock(client.mu);
          if (!chunk) {
            client.ended = true;
            co_return;
          }
          std::string_view rest = *chunk;
          while (!rest.empty()) {
            const auto len = rest.find("\n\n") + 2;
            client.frames.emplace_back(rest.substr(0, len));
            rest.remove_prefix(len);
          }
        }
      },
      asio::detached);
}

// A bus with its published events, and the frames a stream must carry.
class Feed {
 public:
  Feed()
      : bus(std::make_shared<BroadcastBus>(BroadcastBus::kRingCapacity, BroadcastBus::kKeep,
                                           BroadcastBus::MonoClock(), 1700)) {}

  std::uint64_t publish() {
    bus->publish(nth_event(++published));
    return published;
  }

  // The event `seq` as every stream writes it.
  std::string frame(std::uint64_t seq) const {
    return http::encode_sse(chat_event_sse(nth_event(seq), format_event_id(bus->boot_id(), seq)));
  }
  // What a stream opened after `opened_at` events, from `last` (none: a fresh client), with `filter`, must have
  // carried once every event up to `upto` has reached it.
  std::vector<std::string> expected(std::uint64_t opened_at, std::optional<std::uint64_t> last,
                                    const std::optional<std::string>& filter, std::uint64_t upto) const {
    std::vector<std::string> out;
    std::uint64_t from = opened_at;
    if (last && *last <= opened_at) {
      from = *last;
    } else {
      out.push_back("event: reset\ndata: {}\nid: " + format_event_id(bus->boot_id(), opened_at) + "\n\n");
    }
    for (std::uint64_t seq = from + 1; seq <= upto; ++seq) {
      if (passes(filter, nth_event(seq))) out.push_back(frame(seq));
    }
    return out;
  }

  std::shared_ptr<BroadcastBus> bus;
  std::uint64_t published = 0;
};

// One loop run by the test's thread, single-threaded like the hub's connection loops.
struct Loop {
  Loop() { async::mark_one_thread(io); }
  // Runs every handler that is ready, and those they make ready, without waiting for more.
  void settle() {
    for (int guard = 0; guard < 1'000'000; ++guard) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  asio::io_context io;
};

// Opens a chat stream on `ex` as GET /api/events does.
void open(const asio::any_io_executor& ex, Feed& feed, Client& client, std::optional<std::uint64_t> last) {
  std::optional<app::BusPosition> position;
  if (last) position = app::BusPosition{feed.bus->boot_id(), *last};
  client.stream = spawn_stream(ex, client.filter, feed.bus->replay_since(std::move(position)));
  start_reading(ex, client);
}

// Streams opened, events published and the loop run in many orders: every stream carries its replay (or the
// reset), then each later event of its filter once, in order, whether it came before, while or after the stream
// went live; all through one fan-out; and once the clients leave, neither the fan-out nor any receiver is left.
TEST(LiveFanout, StreamsJoinWithoutGapOrDoubleInAnyOrder) {
  struct StreamWanted {
    std::optional<std::string> filter;
    std::optional<std::uint64_t> last;  // the resume position
  };
  struct Case {
    std::string name;
    std::vector<StreamWanted> streams;
    // o: open the next stream; p: publish; 1: run one ready handler; s: run the loop until it is idle.
    std::string schedule;
  };
  const std::vector<StreamWanted> mixed = {{std::nullopt, std::nullopt}, {"t1", std::nullopt}, {"t2", 0},
                                           {"", 1},           {"t1", 2},          {std::nullopt, 3}};
  std::vector<Case> cases = {
      {"all open before any event", mixed, "oooooos" "ppps" "pppppps"},
      {"events before the first opens", mixed, "pppp" "oooooo" "s" "ppps"},
      {"events while they open", mixed, "opopopop1p1opop1s" "pps"},
      {"one handler at a time", mixed, "o1p1o1p1o1p1o1p1o1p1o1p1p1p1s"},
      {"open while the fan-out is busy", mixed, "oospppo1o1o1p1o1s" "ps"},
      {"one stream", {{std::nullopt, std::nullopt}}, "opspps"},
  };
  // More streams than the fan-out writes between two turns of the loop: streams join, and events come, while a
  // batch is half handed over.
  std::vector<StreamWanted> many;
  for (int i = 0; i < 7; ++i) many.insert(many.end(), mixed.begin(), mixed.end());
  cases.push_back({"many streams, one handler at a time", many,
                   std::string(20, 'o') + "pp1" + std::string(21, 'o') + "p1p1p1o1p1" + "ppps" + "p1p1p1s"});
  cases.push_back({"many streams, batches", many, std::string(42, 'o') + "s" + "pppppp1" + "pppp1s" + "ppps"});
  // And random orders of the same steps.
  std::mt19937 rng(7);
  for (int n = 0; n < 40; ++n) {
    Case c{"random order " + std::to_string(n), {}, {}};
    const std::vector<std::optional<std::string>> filters = {std::nullopt, "t1", "t2", ""};
    for (int i = 0; i < 5; ++i) {
      StreamWanted wanted{filters[rng() % filters.size()], std::nullopt};
      if (rng() % 2) wanted.last = rng() % 6;
      c.streams.push_back(wanted);
    }
    for (std::size_t opened = 0; opened < c.streams.size() || c.schedule.size() < 30;) {
      const char step = "oop11s"[rng() % 6];
      if (step == 'o' && opened == c.streams.size()) continue;
      if (step == 'o') ++opened;
      c.schedule += step;
    }
    c.schedule += "ps";
    cases.push_back(std::move(c));
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.schedule);
    Feed feed;
    {
      Loop loop;
      std::vector<std::unique_ptr<Client>> clients;
      std::vector<std::uint64_t> opened_at;
      for (const char step : c.schedule) {
        if (step == 'o') {
          const auto& wanted = c.streams[clients.size()];
          clients.push_back(std::make_unique<Client>());
          clients.back()->filter = wanted.filter;
          opened_at.push_back(feed.published);
          open(loop.io.get_executor(), feed, *clients.back(), wanted.last);
        } else if (step == 'p') {
          feed.publish();
        } else if (step == '1') {
          loop.io.restart();
          loop.io.poll_one();
        } else {
          loop.settle();
        }
      }
      ASSERT_EQ(clients.size(), c.streams.size());
      for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]->read(),
                  feed.expected(opened_at[i], c.streams[i].last, c.streams[i].filter, feed.published))
            << "stream " << i;
      }
      // Every stream is served by the loop's one fan-out: one receiver of the bus beside each stream's own.
      const auto counts = live_fanout_counts();
      EXPECT_EQ(counts.fanouts, 1u);
      EXPECT_EQ(counts.streams, clients.size());
      EXPECT_EQ(feed.bus->live_receivers(), clients.size() + 1);

      for (auto& client : clients) client->stream->close();
      feed.publish();  // the fan-out learns at the next event, of any thread, that a client has gone
      loop.settle();
      for (auto& client : clients) EXPECT_TRUE(client->ended);
      EXPECT_EQ(live_fanout_counts().fanouts, 0u);
      EXPECT_EQ(feed.bus->live_receivers(), 0u);
    }
  }
}

// A connection that lets the producer's side write to it (as the server's plain HTTP/1.1 connections do): every
// write is taken whole and noted in a log the test shares.
class LoggingWriter final : public http::DirectWriter {
 public:
  LoggingWriter(std::vector<std::string>& log, std::string name) : log_(&log), name_(std::move(name)) {}
  bool here() const override { return true; }
  std::size_t write_some(std::span<const asio::const_buffer> parts, boost::system::error_code& ec) override {
    ec = {};
    std::string bytes;
    for (const auto& part : parts) bytes.append(static_cast<const char*>(part.data()), part.size());
    log_->push_back(name_ + " " + bytes);
    return bytes.size();
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// Events that come together reach each stream in one write (one HTTP chunk), and the fan-out writes its streams a
// slice at a time: work queued on the loop meanwhile (a request's next step) runs after the first slice, not
// after every stream.
TEST(LiveFanout, EventsThatComeTogetherGoOutInOneWriteAndOtherWorkRunsBetweenSlices) {
  constexpr std::size_t kStreams = 40;
  Feed feed;
  Loop loop;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<LoggingWriter>> writers;
  std::vector<std::string> log;
  for (std::size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<Client>());
    open(loop.io.get_executor(), feed, *clients.back(), std::nullopt);
  }
  loop.settle();
  ASSERT_EQ(live_fanout_counts().streams, kStreams);
  for (std::size_t i = 0; i < kStreams; ++i) {
    writers.push_back(std::make_unique<LoggingWriter>(log, std::to_string(i)));
    clients[i]->stream->set_direct_writer(writers.back().get());
  }

  // Other work on the loop meanwhile: a handler that comes back after every turn until every stream is written.
  std::size_t writes = 0;
  int turns = 0;
  std::function<void()> other = [&] {
    log.push_back("other work");
    if (writes < kStreams && ++turns < 1000) asio::post(loop.io, other);
  };
  for (int i = 0; i < 3; ++i) feed.publish();
  asio::post(loop.io, other);
  for (int guard = 0; guard < 1'000'000 && writes < kStreams; ++guard) {
    loop.io.restart();
    loop.io.poll_one();
    writes = static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const auto& l) { return l != "other work"; }));
  }
  loop.settle();

  std::string events;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) events += feed.frame(seq);
  std::ostringstream chunk;
  chunk << std::hex << events.size() << "\r\n" << events << "\r\n";
  std::size_t next_stream = 0, run = 0, longest = 0;
  for (const auto& line : log) {
    if (line == "other work") {
      run = 0;
      continue;
    }
    longest = std::max(longest, ++run);
    EXPECT_EQ(line, std::to_string(next_stream++) + " " + chunk.str());
  }
  EXPECT_EQ(next_stream, kStreams);
  EXPECT_LT(longest, kStreams / 2) << "the other work waited for most of the streams";

  for (auto& client : clients) client->stream->set_direct_writer(nullptr);
  for (auto& client : clients) client->stream->close();
  feed.publish();
  loop.settle();
  EXPECT_EQ(live_fanout_counts().fanouts, 0u);
}

// A stream whose client stops reading fills its queue: it leaves the fan-out and its producer goes on alone, so
// that the client gets what its queue took, then the event that did not fit, then, where its own receiver lost
// events the fan-out had not handed over, a reset and the newest events; it joins again once it has caught up. A
// client that reads on the same loop loses nothing.
TEST(LiveFanout, ASlowStreamGoesOnAloneAndTheOthersLoseNothing) {
  const std::size_t room = http::EventStream::kCapacity;
  const std::size_t kept = BroadcastBus::kChannelCapacity;  // the newest events a receiver can still get
  struct Case {
    std::string name;
    std::size_t read_first;   // frames the slow client reads before it stops
    std::size_t then;         // events published while it does not read
    std::optional<std::uint64_t> reset_after;  // the seq after which its stream says "reset"
  };
  const std::vector<Case> cases = {
      // Its receiver loses what came while its producer waited for room.
      {"never reads", 0, room + kept + 100, room - 1},
      // Its receiver, idle while the fan-out served the stream, lost only events the stream has.
      {"stops after a long stay", kept + 100, room + 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    Loop loop;
    Client fast, slow;
    open(loop.io.get_executor(), feed, fast, std::nullopt);
    slow.stream = spawn_stream(loop.io.get_executor(), std::nullopt, feed.bus->replay_since(std::nullopt));
    start_reading(loop.io.get_executor(), slow, c.read_first);
    loop.settle();
    EXPECT_EQ(live_fanout_counts().streams, 2u);

    while (slow.count() < c.read_first) {
      feed.publish();
      loop.settle();
    }
    for (std::size_t i = 0; i < c.then; ++i) {
      feed.publish();
      loop.settle();
    }
    EXPECT_EQ(live_fanout_counts().streams, 1u);
    const std::uint64_t total = feed.published;
    EXPECT_EQ(fast.read(), feed.expected(0, std::nullopt, std::nullopt, total));

    start_reading(loop.io.get_executor(), slow);
    loop.settle();
    std::vector<std::string> want;
    if (c.reset_after) {
      want = feed.expected(0, std::nullopt, std::nullopt, *c.reset_after + 1);
      want.emplace_back(kReset);
      for (std::uint64_t seq = total - kept + 1; seq <= total; ++seq) want.push_back(feed.frame(seq));
    } else {
      want = feed.expected(0, std::nullopt, std::nullopt, total);
    }
    EXPECT_EQ(slow.read(), want);

    // Caught up: back in the fan-out.
    EXPECT_EQ(live_fanout_counts().streams, 2u);
    feed.publish();
    loop.settle();
    want.push_back(feed.frame(total + 1));
    EXPECT_EQ(slow.read(), want);
    EXPECT_EQ(fast.read().back(), feed.frame(total + 1));

    fast.stream->close();
    slow.stream->close();
    feed.publish();
    loop.settle();
    EXPECT_EQ(feed.bus->live_receivers(), 0u);
  }
}

// When the fan-out's own receiver falls behind (its loop was busy), each stream gets the reset exactly as its own
// receiver would have made it write: the same bytes as streams served without a fan-out (on a loop that is not
// single-threaded, their producers run on strands of their own and follow the bus alone).
TEST(LiveFanout, AFanoutThatLaggedWritesWhatEachStreamWouldHave) {
  Feed feed;
  Loop with_fanout;
  asio::io_context without;  // not marked single-threaded
  const std::vector<std::optional<std::string>> filters = {std::nullopt, "t1", ""};
  std::vector<std::unique_ptr<Client>> served, alone;
  for (const auto& filter : filters) {
    for (auto* list : {&served, &alone}) {
      list->push_back(std::make_unique<Client>());
      list->back()->filter = filter;
      open(list == &served ? with_fanout.io.get_executor() : without.get_executor(), feed, *list->back(),
           std::nullopt);
    }
  }
  const auto settle_both = [&] {
    with_fanout.settle();
    for (int guard = 0; guard < 1'000'000; ++guard) {
      without.restart();
      if (without.poll() == 0) break;
    }
  };
  settle_both();
  EXPECT_EQ(live_fanout_counts().streams, served.size());
  for (int i = 0; i < 5; ++i) feed.publish();
  settle_both();
  for (std::size_t i = 0; i < BroadcastBus::kChannelCapacity + 50; ++i) feed.publish();
  settle_both();
  for (int i = 0; i < 5; ++i) feed.publish();
  settle_both();

  for (std::size_t i = 0; i < served.size(); ++i) {
    const auto frames = served[i]->read();
    EXPECT_EQ(frames, alone[i]->read()) << "filter " << filters[i].value_or("(none)");
    EXPECT_EQ(std::count(frames.begin(), frames.end(), std::string(kReset)), 1);
    EXPECT_EQ(frames.back(), feed.expected(0, std::nullopt, filters[i], feed.published).back());
  }
  EXPECT_EQ(live_fanout_counts().streams, served.size());  // a reset the queue took keeps the stream in

  // A producer on its own learns that its client has gone at the next event of its thread; the fan-out lets go
  // of a stream at the next event.
  for (auto* list : {&served, &alone})
    for (auto& c : *list) c->stream->close();
  feed.publish();
  settle_both();
  EXPECT_EQ(live_fanout_counts().fanouts, 0u);
  for (int i = 0; i < 2; ++i) feed.publish();
  settle_both();
  EXPECT_EQ(feed.bus->live_receivers(), 0u);
}

// However a stream leaves the fan-out, nothing is written to a closed stream, nothing is left behind (the
// sanitizer checks the frames), and the fan-out goes with its last stream, taking its receiver with it.
TEST(LiveFanout, TheFanoutEndsWithItsLastStreamHoweverItLeaves) {
  struct Case {
    std::string name;
    // Ends the first stream of the fan-out; `producer` is its task.
    std::function<void(Feed&, Loop&, Client&, async::Task&)> leave;
    bool ends_all = false;  // the way out ends every stream (else the second one goes on)
  };
  const std::vector<Case> cases = {
      {"the client goes",
       [](Feed& feed, Loop& loop, Client& c, async::Task&) {
         c.stream->close();
         feed.publish();
         loop.settle();
       }},
      {"the producer is aborted", [](Feed&, Loop& loop, Client&, async::Task& producer) {
         producer.abort();
         loop.settle();
       }},
      {"the bus closes",
       [](Feed& feed, Loop& loop, Client&, async::Task&) {
         feed.bus.reset();
         loop.settle();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    const std::weak_ptr<BroadcastBus> bus = feed.bus;
    Loop loop;
    Client first, second;
    // The first one's producer as spawn_stream starts it, with its task at hand.
    first.stream = std::make_shared<http::EventStream>(loop.io.get_executor());
    async::Task producer =
        async::Task::spawn(loop.io.get_executor(), thread_event_producer(std::nullopt, feed.bus->replay_since(std::nullopt),
                                                                         http::SseSender(first.stream)));
    start_reading(loop.io.get_executor(), first);
    open(loop.io.get_executor(), feed, second, std::nullopt);
    feed.publish();
    loop.settle();
    ASSERT_EQ(live_fanout_counts().streams, 2u);
    const std::size_t first_got = first.read().size();

    c.leave(feed, loop, first, producer);
    EXPECT_TRUE(producer.finished());
    EXPECT_EQ(first.read().size(), first_got);  // nothing after it left
    if (!c.ends_all) {
      EXPECT_EQ(live_fanout_counts().streams, 1u);
      const std::uint64_t seq = feed.publish();
      loop.settle();
      EXPECT_EQ(second.read().back(), feed.frame(seq));
      EXPECT_EQ(first.read().size(), first_got);
      second.stream->close();
      feed.publish();
      loop.settle();
    }
    EXPECT_TRUE(second.ended);
    EXPECT_EQ(live_fanout_counts().fanouts, 0u);
    if (auto b = bus.lock()) {
      EXPECT_EQ(b->live_receivers(), 0u);
    }
  }
}

// The stop closes the numbered channel: every stream, in the fan-out or gone on alone behind a slow reader, writes
// each event published before it and then its end; nothing published after it reaches a stream, and the roll counts
// a stream open until its connection has had the end.
TEST(LiveFanout, AtTheStopEveryStreamWritesTheLastEventsThenEnds) {
  Feed feed;
  Loop loop;
  StreamRoll roll;
  Client fast, filtered, slow;
  filtered.filter = "t2";
  open(loop.io.get_executor(), feed, fast, std::nullopt);
  open(loop.io.get_executor(), feed, filtered, std::nullopt);
  // The slow client reads nothing for now: its queue fills and its producer goes on alone, with waiting sends.
  slow.stream = spawn_stream(loop.io.get_executor(), std::nullopt, feed.bus->replay_since(std::nullopt));
  for (auto* c : {&fast, &filtered, &slow}) roll.add(c->stream);
  loop.settle();
  for (std::size_t i = 0; i < http::EventStream::kCapacity + 50; ++i) {
    feed.publish();
    loop.settle();
  }
  ASSERT_EQ(live_fanout_counts().streams, 2u);
  const std::uint64_t total = feed.published;

  feed.bus->close_streams();
  feed.publish();  // after the stop's last word: numbered, but for no stream
  loop.settle();
  for (auto* c : {&fast, &filtered}) {
    EXPECT_TRUE(c->ended);
    EXPECT_EQ(c->read(), feed.expected(0, std::nullopt, c->filter, total));
  }
  EXPECT_FALSE(slow.ended);
  // Read to their end, but their connections have not closed them yet.
  EXPECT_EQ(roll.open(), 3u);
  fast.stream->close();
  filtered.stream->close();
  EXPECT_EQ(roll.open(), 1u);

  start_reading(loop.io.get_executor(), slow);
  loop.settle();
  EXPECT_TRUE(slow.ended);
  EXPECT_EQ(slow.read(), feed.expected(0, std::nullopt, std::nullopt, total));
  slow.stream->close();
  EXPECT_EQ(roll.open(), 0u);
  EXPECT_EQ(feed.bus->live_receivers(), 0u);
  EXPECT_EQ(live_fanout_counts().fanouts, 0u);

  // A stream opened after the stop's last word gets its replay and its end.
  Client late;
  open(loop.io.get_executor(), feed, late, total - 2);
  loop.settle();
  EXPECT_TRUE(late.ended);
  EXPECT_EQ(late.read(), feed.expected(total + 1, total - 2, std::nullopt, total + 1));
}

// The stop's wait for the streams' ends: at once when none is open, else at its limit with the number left.
TEST(StreamRoll, WaitsForTheEndsWithinItsLimit) {
  Loop loop;
  StreamRoll roll;
  const auto wait = [&](std::chrono::milliseconds limit) {
    auto left = asio::co_spawn(loop.io, roll.ended_within(limit), asio::use_future);
    const auto began = std::chrono::steady_clock::now();
    while (left.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      loop.io.restart();
      loop.io.run_one_for(std::chrono::milliseconds(50));
    }
    return std::pair{left.get(), std::chrono::steady_clock::now() - began};
  };
  EXPECT_EQ(wait(std::chrono::seconds(30)).first, 0u);

  auto gone = std::make_shared<http::EventStream>(loop.io.get_executor());
  auto open = std::make_shared<http::EventStream>(loop.io.get_executor());
  roll.add(gone);
  roll.add(open);
  gone.reset();  // its connection let go of it: ended however it went
  const auto [left, took] = wait(std::chrono::milliseconds(30));
  EXPECT_EQ(left, 1u);
  EXPECT_GE(took, std::chrono::milliseconds(30));
  open->close();
  const auto [none, quick] = wait(std::chrono::seconds(30));
  EXPECT_EQ(none, 0u);
  EXPECT_LT(quick, std::chrono::seconds(10));
}

// A loop torn down with streams in its fan-out leaves nothing behind: no receiver of the bus, no fan-out.
TEST(LiveFanout, ALoopTornDownWithLiveStreamsLetsGoOfTheBus) {
  Feed feed;
  {
    Loop loop;
    Client a, b;
    open(loop.io.get_executor(), feed, a, std::nullopt);
    b.filter = "t1";
    open(loop.io.get_executor(), feed, b, std::nullopt);
    feed.publish();
    loop.settle();
    ASSERT_EQ(live_fanout_counts().streams, 2u);
  }
  EXPECT_EQ(live_fanout_counts().fanouts, 0u);
  EXPECT_EQ(feed.bus->live_receivers(), 0u);
  feed.publish();  // nobody left to wake
}

// Connections on strands of a loop that many threads run: each strand has a fan-out of its own, and every stream
// gets every event once while the bus is fed from another thread.
TEST(LiveFanout, EachStrandHasItsOwnFanout) {
  Feed feed;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  std::vector<asio::any_io_executor> strands;
  std::vector<std::unique_ptr<Client>> clients;
  for (int s = 0; s < 3; ++s) {
    strands.push_back(asio::make_strand(io));
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>());
      clients.back()->filter = i == 1 ? std::optional<std::string>("t2") : std::nullopt;
    }
  }
  // Opened on their strands, as a connection's handler opens its stream.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto& ex = strands[i / 3];
    asio::post(ex, [&, ex, i] { open(ex, feed, *clients[i], std::nullopt); });
  }
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  // A producer joins in the same step as it writes its reset: once every client has it, nothing runs.
  for (auto& client : clients) ASSERT_TRUE(wait_for([&] { return !client->read().empty(); }));
  EXPECT_EQ(live_fanout_counts().fanouts, strands.size());
  EXPECT_EQ(live_fanout_counts().streams, clients.size());

  constexpr std::uint64_t kEvents = 300;
  for (std::uint64_t n = 0; n < kEvents; ++n) {
    feed.publish();
    if (n % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto want = feed.expected(0, std::nullopt, clients[i]->filter, kEvents);
    EXPECT_TRUE(wait_for([&] { return clients[i]->read().size() >= want.size(); })) << "stream " << i;
    EXPECT_EQ(clients[i]->read(), want) << "stream " << i;
  }

  for (std::size_t i = 0; i < clients.size(); ++i) asio::post(strands[i / 3], [&, i] { clients[i]->stream->close(); });
  for (auto& client : clients) {
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(client->mu);
      return client->ended;
    }));
  }
  feed.publish();
  EXPECT_TRUE(wait_for([&] { return feed.bus->live_receivers() == 0 && live_fanout_counts().fanouts == 0; }));
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tavrel::adapters::events
