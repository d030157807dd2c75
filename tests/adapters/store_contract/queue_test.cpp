#include <gtest/gtest.h>

#include <algorithm>

#include "adapters/store_contract/contract.hpp"

namespace tavrel::test {
namespace {

using domain::ClientSend;
using domain::Queued;

constexpr std::int64_t ttl = app::QueueStore::client_send_ttl_ms;

Queued item(std::string id, std::string thread, std::int64_t created = 0, std::string text = "") {
  Queued q;
  q.text = text.empty() ? "말 " + id : std::move(text);
  q.id = std::move(id);
  q.thread_id = std::move(thread);
  q.created_at_ms = created;
  return q;
}

class QueueTest : public StoreContract {
 protected:
  void SetUp() override {
    StoreContract::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
    expect_ok(run_coro(stores.threads->create(make_thread("t2"))));
  }
  void push(Queued q) { expect_ok(run_coro(stores.queue->push(std::move(q)))); }
  static std::vector<std::string> ids(const std::vector<Queued>& items) {
    std::vector<std::string> out;
    for (const auto& q : items) out.push_back(q.id);
    return out;
  }
  std::vector<std::string> listed(const std::string& thread) {
    return ids(value_of(run_coro(stores.queue->list(thread))));
  }
};

using Ids = std::vector<std::string>;

TEST_P(QueueTest, ItemsComeBackInIdOrderWithTheirFields) {
  auto first = item("q1", "t1", 900);
  first.attachments = {"a2", "a1"};
  first.client_id = "device-7";
  push(item("q3", "t1", 100));
  push(first);
  push(item("q2", "t1", 500));
  push(item("q9", "t2"));

  auto items = value_of(run_coro(stores.queue->list("t1")));
  EXPECT_EQ(ids(items), (Ids{"q1", "q2", "q3"}));
  EXPECT_EQ(items[0].thread_id, "t1");
  EXPECT_EQ(items[0].text, "말 q1");
  EXPECT_EQ(items[0].attachments, (Ids{"a2", "a1"}));
  EXPECT_EQ(items[0].client_id, "device-7");
  EXPECT_EQ(items[0].created_at_ms, 900);
  EXPECT_TRUE(items[1].attachments.empty());
  EXPECT_EQ(items[1].client_id, std::nullopt);
  EXPECT_EQ(scalar("SELECT client_id FROM queued WHERE id='q2'"), "NULL");

  sql("UPDATE queued SET attachments='{\"a\":1}' WHERE id='q3'");
  EXPECT_TRUE(value_of(run_coro(stores.queue->list("t1")))[2].attachments.empty());
}

TEST_P(QueueTest, PushRefusesARepeatedIdAndAMissingThread) {
  push(item("q1", "t1"));
  auto repeated = run_coro(stores.queue->push(item("q1", "t1", 0, "다른 말")));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(value_of(run_coro(stores.queue->list("t1")))[0].text, "말 q1");
  auto orphan = run_coro(stores.queue->push(item("q2", "ghost")));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(mentions(orphan.error().text, flavour().foreign_key_violation)) << orphan.error().text;
}

TEST_P(QueueTest, RemoveNeedsTheRightThread) {
  push(item("q1", "t1"));
  EXPECT_FALSE(value_of(run_coro(stores.queue->remove("t2", "q1"))));
  EXPECT_EQ(listed("t1"), Ids{"q1"});
  EXPECT_TRUE(value_of(run_coro(stores.queue->remove("t1", "q1"))));
  EXPECT_FALSE(value_of(run_coro(stores.queue->remove("t1", "q1"))));
  EXPECT_EQ(listed("t1"), Ids{});
}

TEST_P(QueueTest, DrainTakesExactlyTheThreadsItems) {
  EXPECT_EQ(ids(value_of(run_coro(stores.queue->drain("t1")))), Ids{});
  EXPECT_EQ(ids(value_of(run_coro(stores.queue->drain("ghost")))), Ids{});
  push(item("q2", "t1"));
  push(item("q1", "t1"));
  push(item("q3", "t2"));
  auto with_queue = value_of(run_coro(stores.queue->threads_with_queue()));
  std::sort(with_queue.begin(), with_queue.end());
  EXPECT_EQ(with_queue, (Ids{"t1", "t2"}));

  EXPECT_EQ(ids(value_of(run_coro(stores.queue->drain("t1")))), (Ids{"q1", "q2"}));
  EXPECT_EQ(listed("t1"), Ids{});
  EXPECT_EQ(listed("t2"), Ids{"q3"});
  EXPECT_EQ(value_of(run_coro(stores.queue->threads_with_queue())), Ids{"t2"});
}

TEST_P(QueueTest, QueuedItemsVanishWithTheirThread) {
  push(item("q1", "t1"));
  EXPECT_TRUE(value_of(run_coro(stores.threads->remove("t1"))));
  EXPECT_EQ(listed("t1"), Ids{});
  EXPECT_TRUE(value_of(run_coro(stores.queue->threads_with_queue())).empty());
}

TEST_P(QueueTest, TheLedgerClaimsOnceAndRemembersTheRecordedIds) {
  const std::int64_t now = 10'000'000'000;
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("c1", now))), std::nullopt);
  EXPECT_EQ(scalar("SELECT at_ms FROM client_sends WHERE client_id='c1'"), std::to_string(now));

  // A repeat while the first send is still running knows no ids yet.
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("c1", now + 5))), ClientSend{});
  ClientSend sent{.thread_id = "t1", .user_message_id = "m1", .agent_message_id = "m2"};
  expect_ok(run_coro(stores.queue->record_client_send("c1", sent)));
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("c1", now + 10))), sent);
  EXPECT_EQ(scalar("SELECT at_ms FROM client_sends WHERE client_id='c1'"), std::to_string(now));

  expect_ok(run_coro(stores.queue->forget_client_send("c1")));
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("c1", now + 20))), std::nullopt);

  // Recording or forgetting an unclaimed id changes nothing.
  expect_ok(run_coro(stores.queue->record_client_send("never", sent)));
  expect_ok(run_coro(stores.queue->forget_client_send("never")));
  EXPECT_EQ(scalar("SELECT count(*) FROM client_sends WHERE client_id='never'"), "0");
}

TEST_P(QueueTest, LedgerEntriesCountForSevenDaysExactly) {
  const std::int64_t start = 10'000'000'000;
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("edge", start))), std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("late", start))), std::nullopt);
  // Exactly seven days later the entry still counts.
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("edge", start + ttl))), ClientSend{});
  // One millisecond more and any claim purges it: the id is claimed anew.
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("other", start + ttl + 1))), std::nullopt);
  EXPECT_EQ(scalar("SELECT count(*) FROM client_sends WHERE client_id IN ('edge','late')"), "0");
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("late", start + ttl + 2))), std::nullopt);
  EXPECT_EQ(scalar("SELECT at_ms FROM client_sends WHERE client_id='late'"), std::to_string(start + ttl + 2));
}

TEST_P(QueueTest, AQueuedTextWithANulIsStoredWithTheBackendsRule) {
  push(item("q1", "t1", 0, std::string("앞\0뒤", 7)));
  EXPECT_EQ(value_of(run_coro(stores.queue->list("t1")))[0].text,
            flavour().replaces_nul ? "앞\xEF\xBF\xBD뒤" : std::string("앞\0뒤", 7));
}

TAVREL_STORE_CONTRACT(QueueTest);

}  // namespace
}  // namespace tavrel::test
