#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/ports/queue_store.hpp"
#include "adapters/store_contract/contract.hpp"

namespace tavrel::test {
namespace {

using domain::DisplayUpdate;
using domain::Patch;
using domain::ThreadState;

class ThreadsTest : public StoreContract {
 protected:
  void create(domain::Thread t) { expect_ok(run_coro(stores.threads->create(std::move(t)))); }
  std::optional<domain::Thread> get(const std::string& id) { return value_of(run_coro(stores.threads->get(id))); }
  std::vector<std::string> ids(const std::vector<domain::Thread>& threads) {
    std::vector<std::string> out;
    for (const auto& t : threads) out.push_back(t.id);
    return out;
  }
};

TEST_P(ThreadsTest, CreateThenGetGivesTheSameRecord) {
  auto t = make_thread("t1", 1234, "[개발] 빌드 고치기");
  t.state = ThreadState::running;
  t.message_count = 7;
  t.marks = domain::Display{
      .archived = true, .pinned = true, .channel = "개발", .alias = "빌드", .read_at_ms = 99, .unread = true};
  create(t);
  auto got = get("t1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->title, t.title);
  EXPECT_EQ(got->state, ThreadState::running);
  EXPECT_EQ(got->preview, t.preview);
  EXPECT_EQ(got->updated_at_ms, 1234);
  EXPECT_EQ(got->message_count, 7u);
  EXPECT_TRUE(got->marks.archived);
  EXPECT_TRUE(got->marks.pinned);
  EXPECT_EQ(got->marks.channel, "개발");
  EXPECT_EQ(got->marks.alias, "빌드");
  EXPECT_EQ(got->marks.read_at_ms, 99);
  EXPECT_TRUE(got->marks.unread);
  // Values outside the record start empty.
  EXPECT_EQ(value_of(run_coro(stores.threads->session_key("t1"))), std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.threads->digest("t1"))), std::nullopt);
  EXPECT_FALSE(value_of(run_coro(stores.threads->title_pinned("t1"))));
}

TEST_P(ThreadsTest, CreatingAnExistingIdFailsAndKeepsTheFirstRow) {
  create(make_thread("t1", 1, "처음"));
  auto again = run_coro(stores.threads->create(make_thread("t1", 2, "두 번째")));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(mentions(again.error().text, flavour().unique_violation)) << again.error().text;
  EXPECT_EQ(get("t1")->title, "처음");
}

TEST_P(ThreadsTest, AnUnknownIdIsNoError) {
  EXPECT_EQ(get("nope"), std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.threads->touch("nope", ThreadState::idle, "p", 5))), std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.threads->set_title("nope", "[개발] x"))), std::nullopt);
  DisplayUpdate archive;
  archive.archived = true;
  EXPECT_EQ(value_of(run_coro(stores.threads->set_display("nope", archive))), std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.threads->set_preview("nope", "p"))), std::nullopt);
  EXPECT_FALSE(value_of(run_coro(stores.threads->title_pinned("nope"))));
  EXPECT_FALSE(value_of(run_coro(stores.threads->remove("nope"))));
  EXPECT_EQ(value_of(run_coro(stores.threads->session_key("nope"))), std::nullopt);
  EXPECT_EQ(value_of(run_coro(stores.threads->digest("nope"))), std::nullopt);
  expect_ok(run_coro(stores.threads->set_title_pinned("nope", true)));
  expect_ok(run_coro(stores.threads->set_session_key("nope", "s")));
  expect_ok(run_coro(stores.threads->set_digest("nope", "d")));
  EXPECT_EQ(scalar("SELECT count(*) FROM threads"), "0");
}

TEST_P(ThreadsTest, AnUnknownStateTextReadsAsIdle) {
  create(make_thread("t1"));
  sql("UPDATE threads SET state='RUNNING' WHERE id='t1'");
  EXPECT_EQ(get("t1")->state, ThreadState::idle);
  sql("UPDATE threads SET state='failed' WHERE id='t1'");
  EXPECT_EQ(get("t1")->state, ThreadState::failed);
}

TEST_P(ThreadsTest, TouchRecountsEveryMessageOfTheThread) {
  create(make_thread("t1"));
  expect_ok(run_coro(stores.messages->append(make_message("m1", "t1", "a"))));
  expect_ok(run_coro(stores.messages->append(make_message("m2", "t1", "b", domain::Author::agent))));
  expect_ok(run_coro(
      stores.messages->append(make_message("m3", "t1", "", domain::Author::agent, domain::Delivery::streaming))));
  sql("UPDATE threads SET message_count=40 WHERE id='t1'");
  auto touched = value_of(run_coro(stores.threads->touch("t1", ThreadState::running, "새 미리보기", 777)));
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->message_count, 3u);
  EXPECT_EQ(touched->state, ThreadState::running);
  EXPECT_EQ(touched->preview, "새 미리보기");
  EXPECT_EQ(touched->updated_at_ms, 777);
}

TEST_P(ThreadsTest, ListsNewestFirstWithFilterCursorAndLimit) {
  create(make_thread("a", 100));
  create(make_thread("b", 300));
  auto c = make_thread("c", 200);
  c.marks.archived = true;
  create(c);
  create(make_thread("d", 400));

  EXPECT_EQ(ids(value_of(run_coro(stores.threads->list_recent(3)))), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_TRUE(value_of(run_coro(stores.threads->list_recent(0))).empty());

  struct Case {
    std::optional<bool> archived;
    std::optional<std::int64_t> before;
    std::uint32_t limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 10, {"d", "b", "c", "a"}},
      {std::nullopt, std::nullopt, 2, {"d", "b"}},
      {std::nullopt, 300, 10, {"c", "a"}},  // the thread at the cursor is not returned again
      {false, std::nullopt, 10, {"d", "b", "a"}},
      {true, std::nullopt, 10, {"c"}},
      {false, 300, 1, {"a"}},
      {std::nullopt, 100, 10, {}},
      {std::nullopt, std::nullopt, 0, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ids(value_of(run_coro(stores.threads->list_page(k.archived, k.before, std::nullopt, k.limit)))), k.expected)
        << "archived=" << (k.archived ? int(*k.archived) : -1) << " before=" << k.before.value_or(-1)
        << " limit=" << k.limit;
  }
}

// A page's last thread is the cursor of the next: its `updated_at_ms` and, as the tie-breaker, its id. However many
// threads share one millisecond, each page moves past the one before.
TEST_P(ThreadsTest, PagingByTheLastThreadsTimeAndIdGivesEveryThreadOnceInListOrder) {
  // 300 threads: 60 in one millisecond amid the others, which come in threes, stored in an order that is neither
  // their time nor their id.
  std::vector<domain::Thread> threads;
  for (int i = 0; i < 300; ++i) {
    const std::int64_t at = i < 60 ? 20'001 : 10'000 + (i / 3) * 250;
    threads.push_back(make_thread(fmt::format("{:02x}-{:03d}", (i * 37) % 256, i), at));
  }
  for (std::size_t i = 0; i < threads.size(); ++i) create(threads[(i * 7) % threads.size()]);
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& t : threads) order.emplace_back(t.updated_at_ms, t.id);
  std::ranges::sort(order, std::greater<>{});
  std::vector<std::string> expected;
  for (const auto& [at, id] : order) expected.push_back(id);

  for (const std::uint32_t limit : {7u, 20u, 100u}) {
    std::vector<domain::Thread> page = value_of(run_coro(stores.threads->list_recent(limit)));
    std::vector<std::string> seen = ids(page);
    // Each page moves on, so no more pages than threads can be asked for; a stalled cursor ends the loop there.
    for (std::size_t asked = 0; !page.empty() && asked < threads.size(); ++asked) {
      page = value_of(run_coro(stores.threads->list_page(std::nullopt, page.back().updated_at_ms, page.back().id, limit)));
      for (const auto& t : page) seen.push_back(t.id);
    }
    EXPECT_EQ(seen, expected) << "limit=" << limit;
  }

  // `before` alone is the page strictly below it, as before the tie-breaker existed.
  std::vector<std::string> below;
  for (const auto& [at, id] : order)
    if (at < 20'001) below.push_back(id);
  EXPECT_EQ(ids(value_of(run_coro(stores.threads->list_page(std::nullopt, 20'001, std::nullopt, 500)))), below);
}

TEST_P(ThreadsTest, TheCursorsTieBreakerCountsOnlyInsideItsMillisecond) {
  for (const auto& [id, at] : std::vector<std::pair<std::string, std::int64_t>>{
           {"a", 100}, {"b", 200}, {"c", 200}, {"d", 200}, {"e", 300}, {"f", 300}}) {
    auto t = make_thread(id, at);
    t.marks.archived = id == "c";
    create(t);
  }
  struct Case {
    std::optional<bool> archived;
    std::optional<std::int64_t> before;
    std::optional<std::string> before_id;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {"f", "e", "d", "c", "b", "a"}},  // ties greatest id first
      {std::nullopt, 200, "c", {"b", "a"}},
      {std::nullopt, 200, "d", {"c", "b", "a"}},
      {std::nullopt, 200, "zz", {"d", "c", "b", "a"}},  // an id past every one of the millisecond
      {std::nullopt, 200, "", {"a"}},                   // an id below every one is `before` alone
      {std::nullopt, 200, std::nullopt, {"a"}},
      {std::nullopt, 300, "f", {"e", "d", "c", "b", "a"}},
      {std::nullopt, 250, "a", {"d", "c", "b", "a"}},  // no thread at the cursor's millisecond
      {false, 200, "d", {"b", "a"}},
      {true, 300, "e", {"c"}},
      {std::nullopt, std::nullopt, "c", {"f", "e", "d", "c", "b", "a"}},  // the tie-breaker without a time
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ids(value_of(run_coro(stores.threads->list_page(k.archived, k.before, k.before_id, 10)))), k.expected)
        << "archived=" << (k.archived ? int(*k.archived) : -1) << " before=" << k.before.value_or(-1)
        << " before_id=" << k.before_id.value_or("-");
  }
  EXPECT_EQ(ids(value_of(run_coro(stores.threads->list_recent(4)))), (std::vector<std::string>{"f", "e", "d", "c"}));
}

TEST_P(ThreadsTest, SetTitleTakesAChannelOnlyFromAKnownLeadingTagAndOnlyOnce) {
  struct Case {
    std::string title;
    std::optional<std::string> channel_before;
    std::optional<std::string> channel_after;
  };
  const Case cases[] = {
      {"[마케팅] 봄 행사", std::nullopt, "마케팅"},
      {"[마케팅]", std::nullopt, "마케팅"},
      {"[마케팅] 봄 행사", "개발", "개발"},  // an existing channel is never replaced
      {"[] 빈 꼬리표", std::nullopt, std::nullopt},
      {"[모르는방] 잡담", std::nullopt, std::nullopt},
      {" [개발] 앞에 공백", std::nullopt, std::nullopt},
      {"제목 [개발]", std::nullopt, std::nullopt},
      {"그냥 제목", "공모전", "공모전"},
  };
  int n = 0;
  for (const auto& k : cases) {
    auto t = make_thread("t" + std::to_string(++n), 50, "옛 제목");
    t.marks.channel = k.channel_before;
    create(t);
    auto after = value_of(run_coro(stores.threads->set_title(t.id, k.title)));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->title, k.title);
    EXPECT_EQ(after->marks.channel, k.channel_after) << k.title;
    EXPECT_EQ(after->updated_at_ms, 50);
  }
}

TEST_P(ThreadsTest, SetDisplayMergesTheUpdateAndStoresWhatItReturns) {
  auto t = make_thread("t1", 60);
  t.marks = domain::Display{
      .archived = false, .pinned = true, .channel = "개발", .alias = "별칭", .read_at_ms = 5, .unread = true};
  create(t);

  // An empty update writes the stored marks back unchanged.
  auto same = value_of(run_coro(stores.threads->set_display("t1", DisplayUpdate{})));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->marks.channel, "개발");
  EXPECT_EQ(same->marks.alias, "별칭");
  EXPECT_TRUE(same->marks.unread);

  DisplayUpdate update;
  update.archived = true;
  update.channel = Patch<std::string>::set("없는 채널");  // unknown channels are cleared
  update.alias = Patch<std::string>::set("  ");           // blank aliases are cleared
  update.read_at_ms = Patch<std::int64_t>::set(900);      // reading without `unread` marks read
  auto changed = value_of(run_coro(stores.threads->set_display("t1", update)));
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->marks.archived);
  EXPECT_TRUE(changed->marks.pinned);
  EXPECT_EQ(changed->marks.channel, std::nullopt);
  EXPECT_EQ(changed->marks.alias, std::nullopt);
  EXPECT_EQ(changed->marks.read_at_ms, 900);
  EXPECT_FALSE(changed->marks.unread);
  EXPECT_EQ(changed->updated_at_ms, 60);
  EXPECT_EQ(scalar("SELECT unread FROM threads WHERE id='t1'"), "0");
  EXPECT_EQ(scalar("SELECT channel FROM threads WHERE id='t1'"), "NULL");

  auto stored = get("t1");
  EXPECT_EQ(stored->marks.archived, changed->marks.archived);
  EXPECT_EQ(stored->marks.channel, changed->marks.channel);
  EXPECT_EQ(stored->marks.read_at_ms, changed->marks.read_at_ms);

  DisplayUpdate channel;
  channel.channel = Patch<std::string>::set(" 노을바다 ");
  channel.read_at_ms = Patch<std::int64_t>::clear();
  auto moved = value_of(run_coro(stores.threads->set_display("t1", channel)));
  EXPECT_EQ(moved->marks.channel, "노을바다");
  EXPECT_EQ(moved->marks.read_at_ms, std::nullopt);
}

TEST_P(ThreadsTest, PreviewPinnedSessionKeyAndDigest) {
  create(make_thread("t1", 70));
  auto previewed = value_of(run_coro(stores.threads->set_preview("t1", "바뀐 미리보기")));
  EXPECT_EQ(previewed->preview, "바뀐 미리보기");
  EXPECT_EQ(previewed->updated_at_ms, 70);

  expect_ok(run_coro(stores.threads->set_title_pinned("t1", true)));
  EXPECT_TRUE(value_of(run_coro(stores.threads->title_pinned("t1"))));
  expect_ok(run_coro(stores.threads->set_title_pinned("t1", false)));
  EXPECT_FALSE(value_of(run_coro(stores.threads->title_pinned("t1"))));

  expect_ok(run_coro(stores.threads->set_session_key("t1", "session-1")));
  EXPECT_EQ(value_of(run_coro(stores.threads->session_key("t1"))), "session-1");
  expect_ok(run_coro(stores.threads->set_session_key("t1", std::nullopt)));
  EXPECT_EQ(value_of(run_coro(stores.threads->session_key("t1"))), std::nullopt);

  expect_ok(run_coro(stores.threads->set_digest("t1", "")));
  EXPECT_EQ(value_of(run_coro(stores.threads->digest("t1"))), "");
}

TEST_P(ThreadsTest, RemoveTakesMessagesAndQueueButLeavesAttachmentsAndTheLedger) {
  create(make_thread("t1"));
  create(make_thread("t2"));
  expect_ok(run_coro(stores.messages->append(make_message("m1", "t1", "지워질 대화 내용"))));
  expect_ok(run_coro(stores.messages->append(make_message("m2", "t2", "남을 대화 내용"))));
  domain::Queued queued;
  queued.id = "q1";
  queued.thread_id = "t1";
  queued.text = "줄";
  expect_ok(run_coro(stores.queue->push(queued)));
  expect_ok(run_coro(stores.attachments->insert(
      "t1", domain::Attachment{
                .id = "a1", .file_name = "f", .stored_name = "a1-f", .content_type = "text/plain", .size_bytes = 1})));
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("c1", 5))), std::nullopt);
  expect_ok(run_coro(stores.queue->record_client_send("c1", domain::ClientSend{"t1", "m1", std::nullopt})));
  EXPECT_TRUE(value_of(run_coro(stores.threads->remove("t1"))));
  EXPECT_FALSE(value_of(run_coro(stores.threads->remove("t1"))));

  EXPECT_TRUE(value_of(run_coro(stores.messages->page("t1", std::nullopt, 10))).empty());
  EXPECT_TRUE(value_of(run_coro(stores.queue->list("t1"))).empty());
  auto hits = value_of(run_coro(stores.messages->search("대화 내용", std::nullopt, 10)));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message_id, "m2");
  EXPECT_TRUE(value_of(run_coro(stores.attachments->get("a1"))).has_value());
  EXPECT_EQ(value_of(run_coro(stores.queue->claim_client_send("c1", 6))),
            (domain::ClientSend{"t1", "m1", std::nullopt}));
}

TEST_P(ThreadsTest, TextsWithANulAreStoredWithTheBackendsRule) {
  const std::string nul_text("앞\0뒤", 7);
  const std::string stored = flavour().replaces_nul ? "앞\xEF\xBF\xBD뒤" : nul_text;
  auto t = make_thread("t1", 1, nul_text);
  t.preview = nul_text;
  create(t);
  EXPECT_EQ(get("t1")->title, stored);
  EXPECT_EQ(get("t1")->preview, stored);
  EXPECT_EQ(value_of(run_coro(stores.threads->set_title("t1", nul_text)))->title, stored);
  EXPECT_EQ(value_of(run_coro(stores.threads->set_preview("t1", nul_text)))->preview, stored);
  expect_ok(run_coro(stores.threads->set_digest("t1", nul_text)));
  EXPECT_EQ(value_of(run_coro(stores.threads->digest("t1"))), stored);
  // A text without NUL goes in byte for byte, an empty one stays empty.
  EXPECT_EQ(value_of(run_coro(stores.threads->set_title("t1", "")))->title, "");
  EXPECT_EQ(value_of(run_coro(stores.threads->set_preview("t1", "é\t\\ 끝")))->preview, "é\t\\ 끝");
}

TEST_P(ThreadsTest, ConcurrentDisplayUpdatesOfOneThreadAreBothKept) {
  create(make_thread("t1"));
  for (int round = 0; round < 10; ++round) {
    DisplayUpdate off;
    off.pinned = false;
    off.archived = false;
    ASSERT_TRUE(value_of(run_coro(stores.threads->set_display("t1", off))).has_value());
    boost::asio::io_context io;
    DisplayUpdate pin;
    pin.pinned = true;
    DisplayUpdate archive;
    archive.archived = true;
    for (const auto& update : {pin, archive}) {
      boost::asio::co_spawn(
          io,
          [this, update]() -> boost::asio::awaitable<void> {
            value_of(co_await stores.threads->set_display("t1", update));
          },
          boost::asio::detached);
    }
    io.run();
    auto after = get("t1");
    EXPECT_TRUE(after->marks.pinned) << "round " << round;
    EXPECT_TRUE(after->marks.archived) << "round " << round;
  }
}

TAVREL_STORE_CONTRACT(ThreadsTest);

}  // namespace
}  // namespace tavrel::test
