#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "adapters/store_contract/contract.hpp"

namespace tavrel::test {
namespace {

domain::Attachment attachment(std::string id, std::uint64_t size = 10) {
  return domain::Attachment{.id = id,
                            .file_name = id + ".png",
                            .stored_name = id + "-" + id + ".png",
                            .content_type = "image/png",
                            .size_bytes = size};
}

class AttachmentsTest : public StoreContract {
 protected:
  void insert(std::string thread, domain::Attachment a) {
    expect_ok(run_coro(stores.attachments->insert(std::move(thread), std::move(a))));
  }
  std::vector<std::string> ids_of(std::vector<std::string> ids) {
    std::vector<std::string> out;
    for (const auto& a : value_of(run_coro(stores.attachments->get_many(std::move(ids))))) out.push_back(a.id);
    return out;
  }
};

TEST_P(AttachmentsTest, InsertThenGetGivesTheSameRecord) {
  insert("t1", attachment("a1", 2048));
  auto got = value_of(run_coro(stores.attachments->get("a1")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, "a1");
  EXPECT_EQ(got->file_name, "a1.png");
  EXPECT_EQ(got->stored_name, "a1-a1.png");
  EXPECT_EQ(got->content_type, "image/png");
  EXPECT_EQ(got->size_bytes, 2048u);
  EXPECT_EQ(value_of(run_coro(stores.attachments->get("nope"))), std::nullopt);
}

TEST_P(AttachmentsTest, InsertingAnExistingIdFailsAndKeepsTheRow) {
  insert("t1", attachment("a1", 1));
  auto again = run_coro(stores.attachments->insert("t2", attachment("a1", 2)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(value_of(run_coro(stores.attachments->get("a1")))->size_bytes, 1u);
}

TEST_P(AttachmentsTest, GetManyKeepsTheAskedOrderWithoutRepeats) {
  insert("t1", attachment("a"));
  insert("t1", attachment("b"));
  EXPECT_EQ(ids_of({"b", "a", "b", "x"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids_of({"x"}), std::vector<std::string>{});
  EXPECT_EQ(ids_of({}), std::vector<std::string>{});
}

TEST_P(AttachmentsTest, SizesBeyondTheSignedRangeAreCapped) {
  insert("t1", attachment("big", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(value_of(run_coro(stores.attachments->get("big")))->size_bytes,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST_P(AttachmentsTest, RecentListsTheNewestUploadsWithTheirThreadsEvenAfterTheThreadIsGone) {
  expect_ok(run_coro(stores.threads->create(make_thread("t1"))));
  insert("t1", attachment("a1"));
  insert("t2", attachment("a2"));
  insert("t1", attachment("a3"));
  EXPECT_TRUE(value_of(run_coro(stores.threads->remove("t1"))));

  auto recent = value_of(run_coro(stores.attachments->recent(2)));
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].first, "t1");
  EXPECT_EQ(recent[0].second.id, "a3");
  EXPECT_EQ(recent[1].first, "t2");
  EXPECT_EQ(recent[1].second.id, "a2");
  EXPECT_TRUE(value_of(run_coro(stores.attachments->recent(0))).empty());
  EXPECT_EQ(ids_of({"a1"}), std::vector<std::string>{"a1"});
}

TEST_P(AttachmentsTest, AnUploadKeyMakesOneAttachmentWhicheverClaimStoresFirst) {
  const std::string key = "tavrel-inbox/4b0e2c1a-7d7e-4f55-9a3c-2f1f7c1d9e01";
  EXPECT_EQ(value_of(run_coro(stores.attachments->by_upload_key(key))), std::nullopt);
  auto first = value_of(run_coro(stores.attachments->insert_keyed("t1", attachment("a1", 5), key)));
  EXPECT_EQ(first.id, "a1");
  // A second claim of the key (after a restart, or from another hub on the same database) gets the first one's
  // attachment, and its own record is never stored.
  auto second = value_of(run_coro(stores.attachments->insert_keyed("t2", attachment("a2", 7), key)));
  EXPECT_EQ(second.id, "a1");
  EXPECT_EQ(second.size_bytes, 5u);
  EXPECT_EQ(value_of(run_coro(stores.attachments->get("a2"))), std::nullopt);
  auto found = value_of(run_coro(stores.attachments->by_upload_key(key)));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->stored_name, "a1-a1.png");
  // Records without a key never collide with one another or with a keyed one.
  insert("t1", attachment("b1"));
  insert("t1", attachment("b2"));
  auto other = value_of(run_coro(stores.attachments->insert_keyed("t1", attachment("c1"), key + "x")));
  EXPECT_EQ(other.id, "c1");
}

TEST_P(AttachmentsTest, StoredNamesNameEveryRecord) {
  EXPECT_TRUE(value_of(run_coro(stores.attachments->stored_names())).empty());
  insert("t1", attachment("a1"));
  value_of(run_coro(stores.attachments->insert_keyed("t2", attachment("a2"), "k")));
  auto names = value_of(run_coro(stores.attachments->stored_names()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a1-a1.png", "a2-a2.png"}));
}

TAVREL_STORE_CONTRACT(AttachmentsTest);

}  // namespace
}  // namespace tavrel::test
