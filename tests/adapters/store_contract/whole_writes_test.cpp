// Writes that a route makes whole: each is one transaction, stored all or not at all; and, on PostgreSQL, the
// writes of a thread's rows take the thread's row first, as its delete does, so a delete beside them never
// deadlocks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "adapters/store_contract/contract.hpp"
#include "app/ports/message_store.hpp"
#include "app/ports/queue_store.hpp"
#include "app/ports/thread_store.hpp"

namespace tavrel::test {
namespace {

using domain::Author;
using domain::Delivery;

// A write's result without its value.
template <class T>
Result<void> without_value(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return ok();
}

class WholeWritesTest : public StoreContract {
 protected:
  void create(domain::Thread t) { expect_ok(run_coro(stores.threads->create(std::move(t)))); }
  std::optional<domain::Thread> get(const std::string& id) { return value_of(run_coro(stores.threads->get(id))); }
  bool pinned(const std::string& id) { return value_of(run_coro(stores.threads->title_pinned(id))); }
  std::optional<app::PrefValue> pref(const std::string& key) { return value_of(run_coro(stores.prefs->get_rev(key))); }
  std::vector<domain::Message> messages(const std::string& id) {
    return value_of(run_coro(stores.messages->page(id, std::nullopt, 100)));
  }
};

TEST_P(WholeWritesTest, ARenameSetsTheTitleAndItsPinTogetherAndAnUnpinKeepsTheTitle) {
  create(make_thread("t1", 1, "처음 제목"));
  auto renamed = value_of(run_coro(stores.threads->rename("t1", std::string("[개발] 새 제목"))));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, "[개발] 새 제목");
  EXPECT_EQ(get("t1")->title, "[개발] 새 제목");
  EXPECT_TRUE(pinned("t1"));

  auto unpinned = value_of(run_coro(stores.threads->rename("t1", std::nullopt)));
  ASSERT_TRUE(unpinned);
  EXPECT_EQ(unpinned->title, "[개발] 새 제목");
  EXPECT_FALSE(pinned("t1"));

  EXPECT_FALSE(value_of(run_coro(stores.threads->rename("gone", std::string("아무개")))));
}

TEST_P(WholeWritesTest, ATabChangeStoresItsPreferencesWithRevisionsAndMovesItsThreads) {
  create(make_thread("t1"));
  create(make_thread("t2"));
  domain::DisplayUpdate on_ga;
  on_ga.channel = domain::Patch<std::string>::set("가");
  ASSERT_TRUE(value_of(run_coro(stores.threads->set_display("t1", on_ga))));
  ASSERT_TRUE(std::holds_alternative<app::RevWritten>(
      value_of(run_coro(stores.prefs->put_if_rev("tabs", "[\"가\"]", std::nullopt)))));

  app::TabsWrite change;
  change.prefs = {{"channels", "[\"나\"]"}, {"tabs", "[\"나\"]"}};
  change.channels = {{"t1", std::string("나")}, {"t2", std::nullopt}, {"gone", std::string("나")}};
  auto written = value_of(run_coro(stores.threads->write_tabs(change)));
  EXPECT_EQ(written.revs, (std::vector<std::int64_t>{1, 2}));
  ASSERT_EQ(written.moved.size(), 2u);  // the thread that is gone is left out
  EXPECT_EQ(written.moved[0].marks.channel, std::optional<std::string>("나"));
  EXPECT_EQ(get("t1")->marks.channel, std::optional<std::string>("나"));
  EXPECT_EQ(get("t2")->marks.channel, std::nullopt);
  EXPECT_EQ(pref("channels"), (std::optional<app::PrefValue>{{"[\"나\"]", 1}}));
  EXPECT_EQ(pref("tabs"), (std::optional<app::PrefValue>{{"[\"나\"]", 2}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM prefs_history WHERE key='tabs'"), "2");
}

TEST_P(WholeWritesTest, ThreadsWithTheirMessagesQueueLedgerAndPreferencesAreWrittenAllOrNothing) {
  create(make_thread("old"));
  auto whole = [](std::string id) {
    app::ThreadWithMessages t;
    t.thread = make_thread(id, 500, "[예시] " + id);
    t.thread.marks.read_at_ms = 400;
    t.title_pinned = true;
    t.messages = {make_message(id + "-1", id, "물음", Author::user, Delivery::done, 440),
                  make_message(id + "-2", id, "답", Author::agent, Delivery::done, 500)};
    return t;
  };

  // A send's entry in the client-send ledger, claimed before its write; a queue item of a thread written.
  ASSERT_EQ(value_of(run_coro(stores.queue->claim_client_send("c-1", 1000))), std::nullopt);
  const domain::ClientSend sent{"s1", "s1-1", "s1-2"};
  auto with_queue = [&](std::string id) {
    auto t = whole(id);
    domain::Queued q;
    q.id = id + "-q";
    q.thread_id = id;
    q.text = "기다리는 말";
    q.created_at_ms = 600;
    t.queued = {q};
    return t;
  };
  auto claimed = [&] { return value_of(run_coro(stores.queue->claim_client_send("c-1", 1000))); };

  // A thread whose id is taken fails the whole write: the thread before it, its queue item, the ledger entry and
  // the preferences stay unwritten.
  app::ThreadsWrite clash;
  clash.threads = {with_queue("s1"), whole("old")};
  clash.prefs = {{"sample_threads", "[\"s1\",\"old\"]"}};
  clash.client_send.emplace("c-1", sent);
  ASSERT_FALSE(run_coro(stores.threads->write_threads(clash)).has_value());
  EXPECT_FALSE(get("s1"));
  EXPECT_TRUE(messages("s1").empty());
  EXPECT_FALSE(pref("sample_threads"));
  EXPECT_EQ(claimed(), std::optional<domain::ClientSend>(domain::ClientSend{}));

  app::ThreadsWrite write;
  write.removed = {"old"};
  write.threads = {with_queue("s1"), whole("s2")};
  write.prefs = {{"sample_threads", "[\"s1\",\"s2\"]"}, {"onboarding", "{}"}};
  write.client_send.emplace("c-1", sent);
  EXPECT_EQ(value_of(run_coro(stores.threads->write_threads(write))), (std::vector<std::int64_t>{1, 1}));
  EXPECT_FALSE(get("old"));
  for (const char* id : {"s1", "s2"}) {
    auto t = get(id);
    ASSERT_TRUE(t) << id;
    EXPECT_EQ(t->message_count, 2u);
    EXPECT_EQ(t->marks.read_at_ms, 400);
    EXPECT_TRUE(pinned(id));
    EXPECT_EQ(messages(id).size(), 2u);
  }
  EXPECT_EQ(pref("onboarding"), (std::optional<app::PrefValue>{{"{}", 1}}));
  EXPECT_EQ(claimed(), std::optional<domain::ClientSend>(sent));
  auto queue = value_of(run_coro(stores.queue->list("s1")));
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].text, "기다리는 말");
  EXPECT_TRUE(value_of(run_coro(stores.queue->list("s2"))).empty());
}

// ---- a delete beside the writes of a thread's rows ----

// A write of a thread's rows, made with the rows set up by the case: an answer's close with its thread (a stop, an
// answer's end), the open of a turn (a send), a queue item, an answer's close alone, the queue taken for a send.
struct ThreadWrite {
  std::string name;
  std::function<Result<void>(app::Stores&)> write;
};

std::vector<ThreadWrite> thread_writes() {
  const app::ThreadAfter after{domain::ThreadState::failed, "🛑", 900};
  return {
      {"close with thread",
       [after](app::Stores& s) {
         return without_value(run_coro(s.messages->close_with_thread("a1", app::StreamEnd::stopped, std::string("🛑"),
                                                                      std::nullopt, "t1", after)));
       }},
      {"open turn",
       [](app::Stores& s) {
         app::TurnOpening o;
         o.user = make_message("u2", "t1", "또", Author::user, Delivery::done, 950);
         o.agent = make_message("a2", "t1", "", Author::agent, Delivery::streaming, 950);
         o.preview = "또";
         o.at_ms = 950;
         return without_value(run_coro(s.messages->open_turn(o)));
       }},
      {"queue item",
       [](app::Stores& s) {
         domain::Queued q;
         q.id = "q1";
         q.thread_id = "t1";
         q.text = "기다리는 말";
         q.created_at_ms = 960;
         return run_coro(s.queue->push(q));
       }},
      {"answer close",
       [](app::Stores& s) { return run_coro(s.messages->finish_stream("a1", app::StreamEnd::done, std::nullopt)); }},
      {"queue taken", [](app::Stores& s) { return without_value(run_coro(s.queue->drain("t1"))); }},
  };
}

TEST_P(WholeWritesTest, ADeleteBesideEachWriteOfTheThreadsRowsTakesTheRowsInOneOrder) {
  if (!on_postgres()) GTEST_SKIP() << "SQLite runs one write at a time: no row is ever locked by two";
  for (const auto& w : thread_writes()) {
    SCOPED_TRACE(w.name);
    create(make_thread("t1"));
    expect_ok(run_coro(stores.messages->append(make_message("u1", "t1", "물음", Author::user, Delivery::done, 800))));
    expect_ok(run_coro(stores.messages->append(make_message("a1", "t1", "", Author::agent, Delivery::streaming, 800))));
    domain::Queued first;
    first.id = "q0";
    first.thread_id = "t1";
    first.text = "먼저 선 말";
    first.created_at_ms = 850;
    expect_ok(run_coro(stores.queue->push(first)));

    // The delete's first step, on a connection of the test's: the thread's row.
    pqxx::connection holder(pg_url());
    pqxx::work tx(holder);
    tx.exec("SELECT 1 FROM threads WHERE id='t1' FOR UPDATE");

    auto written = std::async(std::launch::async, [&] { return w.write(stores); });
    // The write runs until it waits for the held row (or ends, when it takes none of the thread's rows).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto waiting = [&] {
      pqxx::connection look(pg_url());
      pqxx::nontransaction q(look);
      return q.exec("SELECT COUNT(*) FROM pg_locks WHERE NOT granted")[0][0].as<int>() > 0;
    };
    while (written.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && !waiting()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // The delete's next step, the thread's messages and queue: free, since the write holds none of them yet.
    std::optional<std::string> refused;
    try {
      tx.exec("SELECT 1 FROM messages WHERE thread_id='t1' FOR UPDATE NOWAIT");
      tx.exec("SELECT 1 FROM queued WHERE thread_id='t1' FOR UPDATE NOWAIT");
    } catch (const pqxx::sql_error& e) {
      refused = e.what();
    }
    EXPECT_FALSE(refused) << "the write took a row of the thread's before the thread's own: " << *refused;
    if (refused) {
      tx.abort();
    } else {
      tx.exec("DELETE FROM threads WHERE id='t1'");
      tx.commit();
    }
    // The write goes on once the delete is through; a queue item for a thread that is gone is refused.
    (void)written.get();
    if (!refused) {
      EXPECT_FALSE(get("t1"));
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE thread_id='t1'"), "0");
    }
    sql("DELETE FROM threads");
  }
}

TAVREL_STORE_CONTRACT(WholeWritesTest);

}  // namespace
}  // namespace tavrel::test
