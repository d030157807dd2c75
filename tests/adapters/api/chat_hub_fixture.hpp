#pragma once
// The conversation routes over a real chat service: a SQLite (or PostgreSQL) store and a blob folder in a data folder, the
// broadcast bus, and the echo engine on a manual clock, so that a turn keeps running until the test lets time
// pass. Requests go through the route table (no server); the loop runs on the test's thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "adapters/events/broadcast_bus.hpp"
#include "adapters/api/api.hpp"
#include "adapters/http/router.hpp"
#include "adapters/http/sse.hpp"
#include "app/cards/ports.hpp"
#include "app/chat/service.hpp"
#include "app/chat/write_version.hpp"
#include "adapters/postgres/pg_test_support.hpp"
#include "adapters/postgres/store.hpp"
#include "adapters/sqlite/store_test_support.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::testing {

inline constexpr std::string_view kHubToken = "hub-token-of-the-chat-tests";

// A parsed JSON answer (null when the body is not JSON) with its status.
struct Answer {
  unsigned status = 0;
  std::string body;
  json::Value json;
  adapters::http::Response response;
};

// The store under a hub: SQLite in its data folder, or PostgreSQL in a database of the test's (a scratch one of the
// hub's own when no URL is given).
enum class HubStore { sqlite, postgres };

struct HubPlace {
  HubStore store = HubStore::sqlite;
  std::string pg_url;                         // PostgreSQL: the database; empty: a scratch one
  std::optional<std::filesystem::path> data;  // the data folder; none: a temporary one of the hub's
};

class ChatHub {
 public:
  explicit ChatHub(HubPlace place = {});
  ~ChatHub();
  ChatHub(const ChatHub&) = delete;
  ChatHub& operator=(const ChatHub&) = delete;

  // One request through the route table, with the hub token unless `token` is false.
  Answer call(std::string method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}, bool token = true);
  // The request `call` sends, for a test that runs it itself.
  adapters::http::Request request(std::string method, std::string target, std::string body = {},
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  bool token = true) const;
  // The answer record of a response.
  static Answer answer_of(adapters::http::Response response);
  // A JSON body request.
  Answer send_json(std::string method, std::string target, std::string body) {
    return call(std::move(method), std::move(target), std::move(body), {{"content-type", "application/json"}});
  }

  // Runs the loop until `done` holds or the time limit passes (blocking-pool jobs complete meanwhile).
  bool drive(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The result lives beside the coroutine, not on this frame: an operation that outlasts the limit (a loaded
    // machine) completes later, while the fixture's teardown drives the loop, into memory that is still there.
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io, [out, op = std::move(op)]() mutable -> boost::asio::awaitable<void> { out->emplace(co_await std::move(op)); },
        boost::asio::detached);
    if (!drive([&] { return out->has_value(); }, std::chrono::seconds(30)))
      throw std::runtime_error("the operation did not finish");
    return std::move(**out);
  }
  // Lets every running turn stream to its end (the echo engine waits a step on its clock per piece).
  void finish_turns();
  // Runs ready work without waiting for more.
  void settle();

  // The next chunk of an event stream, or none when it ended or nothing came in time.
  std::optional<std::string> next_chunk(adapters::http::EventStream& stream,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

  std::unique_ptr<test::ScratchDatabase> database;  // the hub's own PostgreSQL database, dropped last
  boost::asio::io_context io;
  test::TempDir dir;
  std::filesystem::path root;  // the data folder (chat.db, blobs, profile.json)
  // the chat service's clock
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>(1'700'000'000'000);
  // paces the echo engine's pieces
  std::shared_ptr<async::ManualClock> engine_clock = std::make_shared<async::ManualClock>(1'700'000'000'000);
  std::shared_ptr<adapters::BroadcastBus> bus;
  // The hub's channel names, shared by the stores, the chat service and the routes (the built-in names at first).
  std::shared_ptr<app::onboarding::ChannelList> channels = std::make_shared<app::onboarding::ChannelList>();
  app::Stores stores;  // the chat service's stores, for setting up and checking rows (their writes are counted)
  app::Stores uncounted;  // the same rows behind the write counts' back
  std::shared_ptr<app::WriteVersion> writes;  // the writes the list validators count (app::counting_writes)
  // Every write the hub ends to any of its five stores (the preferences and the queue too) and to a deck handed
  // through count_deck, each once it has ended: what a crash can come after.
  std::shared_ptr<app::WriteVersion> all_writes = std::make_shared<app::WriteVersion>();
  // The deck with each save of its deck and learning files counted in all_writes.
  std::shared_ptr<app::cards::DeckStore> count_deck(std::shared_ptr<app::cards::DeckStore> deck) const;
  std::shared_ptr<app::ChatService> chat;
  std::optional<adapters::PgStore> pg;
  adapters::http_api::ApiState state{clock};  // the route table is built from it for every call

  static constexpr std::int64_t kEngineStepMs = 1000;
};

}  // namespace tavrel::testing
