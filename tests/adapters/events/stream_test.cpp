#include "adapters/events/stream.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "domain/chat/event_json.hpp"
#include "adapters/http/test_util.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::adapters::events {
namespace {

namespace asio = boost::asio;

// A receiver fed by the test; Closed when the test closes it.
template <class Item>
class ScriptedReceiver final : public app::BusReceiver<Item> {
 public:
  using Next = typename app::BusReceiver<Item>::Next;
  explicit ScriptedReceiver(asio::any_io_executor ex, bool* destroyed = nullptr)
      : channel_(ex, 10'000), destroyed_(destroyed) {}
  ~ScriptedReceiver() override {
    if (destroyed_) *destroyed_ = true;
  }
  void push(Next item) { channel_.try_send(boost::system::error_code{}, std::move(item)); }
  // The end of the bus, after the items already pushed.
  void close() { push(typename app::BusReceiver<Item>::Closed{}); }
  asio::awaitable<Next> next() override {
    auto [ec, item] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return typename app::BusReceiver<Item>::Closed{};
    co_return item;
  }
  std::optional<Next> try_next() override {
    std::optional<Next> out;
    channel_.try_receive([&](boost::system::error_code ec, Next item) {
      if (!ec) out = std::move(item);
    });
    return out;
  }

 private:
  asio::experimental::channel<void(boost::system::error_code, Next)> channel_;
  bool* destroyed_;
};

using ChatReceiver = ScriptedReceiver<app::Sequenced>;

namespace ce = domain::chat_event;

// A chat event of the given type; `thread` where the type belongs to a thread.
app::Sequenced event(std::uint64_t seq, std::string_view type, std::optional<std::string> thread) {
  domain::ChatEvent e;
  const auto n = static_cast<std::int64_t>(seq);
  if (type == "message_delta") e = ce::MessageDelta{*thread, "m" + std::to_string(seq), "piece"};
  if (type == "message_ended") e = ce::MessageEnded{*thread, "m" + std::to_string(seq), true, std::nullopt};
  if (type == "thread_opened") {
    domain::Thread t;
    t.id = *thread;
    e = ce::ThreadOpened{t};
  }
  if (type == "prefs_updated") e = ce::PrefsUpdated{"theme", "dark", n};
  if (type == "cards_updated") e = ce::CardsUpdated{seq, 1, 0};
  if (type == "heartbeat") e = ce::Heartbeat{n};
  return {seq, std::make_shared<const domain::ChatEvent>(std::move(e)), nullptr};
}

// What the stream must write for a bus item: its type, its JSON and the id.
std::string framed(const app::Sequenced& item, std::optional<std::string> id) {
  return http::encode_sse(chat_event_sse(*item.event, std::move(id)));
}

// Collects what a stream writes until it ends or `count` events have come, one event a chunk (a read may bring
// several events that waited together).
std::vector<std::string> read_chunks(asio::io_context& io, std::shared_ptr<http::EventStream> stream,
                                     std::size_t count) {
  std::vector<std::string> out;
  bool done = false;
  io.restart();  // a context that ran out of work before (an earlier read) stays stopped until restarted
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (out.size() < count) {
          auto chunk = co_await stream->next();
          if (!chunk) break;
          std::string_view rest = *chunk;
          while (!rest.empty()) {
            const auto end = rest.find("\n\n");
            const auto len = end == std::string_view::npos ? rest.size() : end + 2;
            out.emplace_back(rest.substr(0, len));
            rest.remove_prefix(len);
          }
        }
        done = true;
      },
      asio::detached);
  while (!done && io.run_one()) {
  }
  return out;
}

TEST(ChatStream, WritesTheTypeTheCompactJsonAndTheId) {
  auto hb = event(1, "heartbeat", std::nullopt);
  EXPECT_EQ(framed(hb, "B-1"), "event: heartbeat\ndata: {\"type\":\"heartbeat\",\"at_ms\":1}\nid: B-1\n\n");
}

TEST(EventIds, FormatAndParse) {
  EXPECT_EQ(format_event_id("1700000000000", 42), "1700000000000-42");
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::uint64_t>> expect;
  };
  const std::vector<Case> cases = {
      {"1700-42", std::make_pair("1700", 42)},
      {"  1700-42 \n", std::make_pair("1700", 42)},
      {"a-b-c-7", std::make_pair("a-b-c", 7)},
      {"-7", std::make_pair("", 7)},
      {"1700-+9", std::make_pair("1700", 9)},
      {"1700-18446744073709551615", std::make_pair("1700", 18446744073709551615ull)},
      {"1700-18446744073709551616", std::nullopt},
      {"1700-", std::nullopt},
      {"1700-+", std::nullopt},
      {"1700-4a", std::nullopt},
      {"1700", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_event_id(c.text), c.expect) << c.text;
}

TEST(ChatStream, FirstConnectionGetsResetThenLiveEvents) {
  asio::io_context io;
  auto live = std::make_unique<ChatReceiver>(io.get_executor());
  auto* feed = live.get();
  app::ReplayAnswer replay{"B", std::move(live), 7, std::nullopt, {}};
  auto stream = spawn_stream(io.get_executor(), std::nullopt, std::move(replay));
  auto delta = event(8, "message_delta", "t1");
  feed->push(delta);
  auto chunks = read_chunks(io, stream, 2);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "event: reset\ndata: {}\nid: B-7\n\n");
  EXPECT_EQ(chunks[1], framed(delta, "B-8"));
  stream->close();
  feed->close();
  io.run();
}

TEST(ChatStream, ResumeReplaysMissedEventsOnceAndFiltersByThread) {
  asio::io_context io;
  bool receiver_gone = false;
  auto live = std::make_unique<ChatReceiver>(io.get_executor(), &receiver_gone);
  auto* feed = live.get();
  std::vector<app::Sequenced> missed = {event(5, "message_delta", "t1"), event(6, "message_delta", "t2"),
                                        event(7, "prefs_updated", std::nullopt)};
  app::ReplayAnswer replay{"B", std::move(live), 7, missed, {}};
  auto stream = spawn_stream(io.get_executor(), std::string("t1"), std::move(replay));
  feed->push(event(6, "message_delta", "t1"));  // overlaps the replay: dropped
  feed->push(event(7, "message_delta", "t1"));  // likewise
  feed->push(event(8, "message_delta", "t2"));  // another thread
  feed->push(event(9, "message_ended", "t1"));
  feed->push(app::BusReceiver<app::Sequenced>::Lagged{3});
  feed->push(event(13, "heartbeat", std::nullopt));
  feed->close();
  auto chunks = read_chunks(io, stream, 100);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0], framed(missed[0], "B-5"));
  EXPECT_EQ(chunks[1], framed(missed[2], "B-7"));
  EXPECT_EQ(chunks[2], framed(event(9, "message_ended", "t1"), "B-9"));
  EXPECT_EQ(chunks[3], "event: reset\ndata: {}\n\n");  // the receiver fell behind: reset without id
  EXPECT_EQ(chunks[4], framed(event(13, "heartbeat", std::nullopt), "B-13"));
  io.run();
  EXPECT_TRUE(receiver_gone);  // the bus closed: the producer ended and let go of its receiver
}

// An event is framed once for all streams: each one writes the shared bytes of the bus item.
TEST(ChatStream, EveryStreamWritesTheSharedFormOfAnEvent) {
  asio::io_context io;
  auto delta = event(8, "message_delta", "t1");
  delta.wire = std::make_shared<app::WireForm>();
  std::vector<std::string> written;
  for (int n = 0; n < 3; ++n) {
    app::ReplayAnswer replay{"B", nullptr, 8, std::vector<app::Sequenced>{delta}, {}};
    auto chunks = read_chunks(io, spawn_stream(io.get_executor(), std::nullopt, std::move(replay)), 10);
    ASSERT_EQ(chunks.size(), 1u);
    written.push_back(chunks[0]);
  }
  EXPECT_EQ(written, std::vector<std::string>(3, framed(delta, "B-8")));
  EXPECT_EQ(delta.wire->bytes, framed(delta, "B-8"));

  // Once made, the form is what every later stream writes: no stream frames the event again.
  delta.wire->bytes = "event: x\ndata: {}\n\n";
  app::ReplayAnswer replay{"B", nullptr, 8, std::vector<app::Sequenced>{delta}, {}};
  EXPECT_EQ(read_chunks(io, spawn_stream(io.get_executor(), std::nullopt, std::move(replay)), 10),
            std::vector<std::string>{"event: x\ndata: {}\n\n"});
}

TEST(ChatStream, AnEmptyThreadFilterForwardsOnlyEventsOfNoThread) {
  asio::io_context io;
  std::vector<app::Sequenced> missed = {event(1, "thread_opened", "t1"), event(2, "cards_updated", std::nullopt)};
  app::ReplayAnswer replay{"B", nullptr, 2, missed, {}};
  auto chunks = read_chunks(io, spawn_stream(io.get_executor(), std::string(""), std::move(replay)), 10);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].substr(0, 20), "event: cards_updated");
}

TEST(ChatStream, AClientThatLeavesEndsTheProducer) {
  asio::io_context io;
  bool receiver_gone = false;
  auto live = std::make_unique<ChatReceiver>(io.get_executor(), &receiver_gone);
  auto* feed = live.get();
  app::ReplayAnswer replay{"B", std::move(live), 0, std::nullopt, {}};
  auto stream = spawn_stream(io.get_executor(), std::nullopt, std::move(replay));
  ASSERT_EQ(read_chunks(io, stream, 1).size(), 1u);
  stream->close();
  feed->push(event(1, "heartbeat", std::nullopt));
  io.run();
  EXPECT_TRUE(receiver_gone);
}

TEST(FleetStream, StartsWithTheSnapshotAndNamesEventsByType) {
  asio::io_context io;
  auto fleet = std::make_unique<ScriptedReceiver<std::string>>(io.get_executor());
  auto* feed = fleet.get();
  feed->push(std::string(R"({"type":"node_up","node":"n1"})"));
  feed->push(app::BusReceiver<std::string>::Lagged{2});
  feed->push(std::string("[1,2]"));
  feed->close();
  auto chunks = read_chunks(io, spawn_stream(io.get_executor(), std::vector<json::Value>{}, std::move(fleet)), 10);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "event: snapshot\ndata: {\"nodes\":[],\"type\":\"snapshot\"}\n\n");
  EXPECT_EQ(chunks[1], "event: node_up\ndata: {\"type\":\"node_up\",\"node\":\"n1\"}\n\n");
  EXPECT_EQ(chunks[2], "event: \ndata: [1,2]\n\n");
}

}  // namespace
}  // namespace tavrel::adapters::events
