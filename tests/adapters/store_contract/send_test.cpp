#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/blobs/fs_blobs.hpp"
#include "adapters/engines/echo_engine.hpp"
#include "adapters/events/broadcast_bus.hpp"
#include "adapters/store_contract/contract.hpp"
#include "app/chat/service.hpp"
#include "support/async/async_clock.hpp"

namespace tavrel::test {
namespace {

namespace asio = boost::asio;

// A send over each store, through the chat service as the API sends (an echo engine answers at once).
class SendTest : public StoreContract {
 protected:
  void SetUp() override {
    StoreContract::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto blobs = adapters::FsBlobs::open(blob_dir.path() / "blobs");
    ASSERT_TRUE(blobs.has_value()) << blobs.error().text;
    app::ChatServiceDeps deps;
    deps.stores = stores;
    deps.blobs = *blobs;
    deps.bus = std::make_shared<adapters::BroadcastBus>(adapters::BroadcastBus::kRingCapacity,
                                                        adapters::BroadcastBus::kKeep);
    deps.engine = std::make_shared<adapters::EchoEngine>(std::chrono::milliseconds(1));
    deps.clock = std::make_shared<async::SystemClock>();
    deps.channels = std::make_shared<app::onboarding::ChannelList>();
    deps.executor = io.get_executor();
    chat = app::ChatService::create(std::move(deps));
    expect_ok(run_coro(stores.threads->create(make_thread("t1", 1, "있는 갈래"))));
  }
  void TearDown() override {
    // The turns end and their last writes land on this loop before it goes.
    EXPECT_TRUE(drive([this] { return chat == nullptr || chat->running_threads().empty(); }));
    chat.reset();
    io.restart();
    EXPECT_TRUE(drive([this] { return io.stopped(); }));
    StoreContract::TearDown();
  }

  // Runs the loop until `done` holds (the store's jobs complete on the blocking pool meanwhile); false after 30 s.
  bool drive(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  app::SendAnswer send(const app::SendRequest& req) {
    auto out = std::make_shared<std::optional<app::SendAnswer>>();
    asio::co_spawn(
        io, [out, c = chat, req]() -> asio::awaitable<void> { out->emplace(co_await c->send_message(req)); },
        asio::detached);
    if (!drive([&] { return out->has_value(); })) throw std::runtime_error("the send did not end");
    return std::move(**out);
  }
  // Whether every stored answer has ended well and no thread runs.
  bool turns_done() {
    return chat->running_threads().empty() &&
           scalar("SELECT COUNT(*) FROM messages WHERE author='agent' AND delivery<>'done'") == "0" &&
           scalar("SELECT COUNT(*) FROM threads WHERE state='running'") == "0";
  }

  asio::io_context io;
  TempDir blob_dir;
  std::shared_ptr<app::ChatService> chat;
};

// The store refuses each of the writes a send begins with, for a new thread and for an existing one: the send answers
// 500 and stores nothing (no thread, no message, no running state, no ledger entry naming anything); the retry under
// the same client id makes exactly one thread with one answer, done.
TEST_P(SendTest, AStoreThatRefusesAnyOfTheSendsFirstWritesKeepsNothingAndTheRetryStoresItOnce) {
  struct Write {
    std::string name;
    bool new_thread_only;  // a write only a send that opens a thread makes
    std::string table;     // the table the refusing trigger sits on
    std::string sqlite;    // the trigger's event and condition on SQLite
    std::string postgres;  // the same on PostgreSQL
  };
  const std::vector<Write> writes = {
      {"the new thread", true, "threads", "BEFORE INSERT ON threads", "BEFORE INSERT ON threads FOR EACH ROW"},
      {"the user message", false, "messages", "BEFORE INSERT ON messages WHEN NEW.author='user'",
       "BEFORE INSERT ON messages FOR EACH ROW WHEN (NEW.author='user')"},
      {"the empty answer", false, "messages", "BEFORE INSERT ON messages WHEN NEW.author='agent'",
       "BEFORE INSERT ON messages FOR EACH ROW WHEN (NEW.author='agent')"},
      {"the running state", false, "threads", "BEFORE UPDATE ON threads WHEN NEW.state='running'",
       "BEFORE UPDATE ON threads FOR EACH ROW WHEN (NEW.state='running')"},
      {"the ledger entry", false, "client_sends", "BEFORE UPDATE ON client_sends",
       "BEFORE UPDATE ON client_sends FOR EACH ROW"},
  };
  struct Case {
    std::string name;
    bool new_thread;
    std::string table;
    std::string sqlite;
    std::string postgres;
  };
  std::vector<Case> cases;
  for (const auto& w : writes) {
    for (const bool new_thread : {true, false})
      if (new_thread || !w.new_thread_only) cases.push_back({w.name, new_thread, w.table, w.sqlite, w.postgres});
  }
  if (on_postgres())
    sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.new_thread ? " of a new thread" : " of an existing thread"));
    sql("DELETE FROM threads WHERE id<>'t1'; DELETE FROM messages; DELETE FROM client_sends");
    sql("UPDATE threads SET state='idle', message_count=0");
    if (on_postgres()) {
      sql("CREATE TRIGGER refuse " + c.postgres + " EXECUTE FUNCTION refuse()");
    } else {
      sql("CREATE TRIGGER refuse " + c.sqlite + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    app::SendRequest req;
    if (!c.new_thread) req.thread_id = "t1";
    req.text = "한 번만 보내요";
    req.client_id = "c-" + std::to_string(++n);

    auto refused = send(req);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, app::SendRefusalKind::failed);
    EXPECT_EQ(refused.error().error.text, app::kSendFailed);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_EQ(scalar("SELECT state FROM threads WHERE id='t1'"), "idle");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM client_sends WHERE thread_id IS NOT NULL"), "0");
    EXPECT_TRUE(chat->running_threads().empty());

    sql(on_postgres() ? "DROP TRIGGER refuse ON " + c.table : std::string("DROP TRIGGER refuse"));
    auto sent = send(req);
    ASSERT_TRUE(sent.has_value()) << sent.error().error.text;
    ASSERT_TRUE(std::holds_alternative<app::Sent>(*sent));
    ASSERT_TRUE(drive([&] { return turns_done(); }));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads"), c.new_thread ? "2" : "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE author='user'"), "1");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE author='agent' AND delivery='done'"), "1");
    auto again = send(req);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<app::Duplicate>(*again));
  }
}

TAVREL_STORE_CONTRACT(SendTest);

}  // namespace
}  // namespace tavrel::test
