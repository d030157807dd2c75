#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "adapters/store_contract/contract.hpp"

namespace tavrel::test {
namespace {

using domain::Author;
using domain::Delivery;

class SearchTest : public StoreContract {
 protected:
  void SetUp() override {
    StoreContract::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    expect_ok(run_coro(stores.threads->create(make_thread("t1", 1, "여행 계획"))));
    expect_ok(run_coro(stores.threads->create(make_thread("t2", 2, "Work notes"))));
    const std::pair<const char*, const char*> corpus[] = {
        {"t1", "제주도 항공권을 예약했어요"},        // k1
        {"t1", "숙소는 서귀포 쪽이 좋겠어요"},       // k2
        {"t2", "The Quick brown fox"},               // k3
        {"t2", "He said \"hello world\" twice"},     // k4
        {"t2", "Réunion à l'ÉCOLE demain"},          // k5
        {"t1", "제주 바다 사진"},                    // k6
        {"t2", "SQL tuning: index the quick path"},  // k7
    };
    int n = 0;
    for (const auto& [thread, text] : corpus) {
      ++n;
      append(make_message("k" + std::to_string(n), thread, text, Author::user, Delivery::done, 100 + n));
    }
  }
  void append(domain::Message m) { expect_ok(run_coro(stores.messages->append(std::move(m)))); }

  // Rows `<prefix>0000`... in the threads "big" and "small" (every 50th), stored in a scrambled order so that row
  // numbers do not follow the ids; and the ids of the newest of them that hold a term, as a search should give them.
  struct Row {
    std::string id, thread, text;
  };
  template <class TextOf>
  std::vector<Row> store_scrambled(char prefix, int count, unsigned seed, TextOf text_of) {
    for (auto t : {"big", "small"}) expect_ok(run_coro(stores.threads->create(make_thread(t))));
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%c%04d", prefix, i);
      rows.push_back({id, i % 50 == 0 ? "small" : "big", text_of(i)});
    }
    std::mt19937 rng(seed);
    std::vector<Row> shuffled = rows;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const auto& r : shuffled) append(make_message(r.id, r.thread, r.text));
    return rows;
  }
  static std::vector<std::string> newest_holding(const std::vector<Row>& rows, const std::string& term,
                                                 const std::optional<std::string>& thread, std::size_t limit) {
    std::vector<std::string> ids;
    for (auto it = rows.rbegin(); it != rows.rend() && ids.size() < limit; ++it) {
      if (it->text.find(term) != std::string::npos && (!thread || *thread == it->thread)) ids.push_back(it->id);
    }
    return ids;
  }
  std::vector<std::string> find(std::string term, std::optional<std::string> thread = std::nullopt,
                                std::uint32_t limit = 50) {
    std::vector<std::string> ids;
    for (const auto& hit : value_of(run_coro(stores.messages->search(std::move(term), std::move(thread), limit)))) {
      ids.push_back(hit.message_id);
    }
    return ids;
  }
};

using Ids = std::vector<std::string>;

TEST_P(SearchTest, MatchesSubstringsCaseInsensitivelyInBothBranches) {
  struct Case {
    const char* term;
    Ids expected;
  };
  const Case cases[] = {
      {"제주", {"k6", "k1"}},      // two syllables: substring scan
      {"제주도", {"k1"}},          // three syllables: trigram index
      {"  제주  ", {"k6", "k1"}},  // trimmed before counting, so still the scan
      {"귀포 쪽", {"k2"}},         // a phrase with a space inside
      {"qu", {"k7", "k3"}},        // two ASCII letters, any case
      {"QU", {"k7", "k3"}},        // capitals in a short term fold too
      {"QUICK", {"k7", "k3"}},     // the index folds case too
      {"quick brown", {"k3"}},
      {"brown quick", {}},  // the words must stand in this order
      {"\"hello", {"k4"}},  // a double quote is an ordinary character
      {"world\" tw", {"k4"}},
      {"CoLe", {"k5"}},  // ASCII letters fold on both stores
      {"없는말", {}},
      {"z", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(find(k.term), k.expected) << k.term;
  // Letters beyond ASCII fold only where the store says so.
  EXPECT_EQ(find("école"), flavour().folds_non_ascii_case ? Ids{"k5"} : Ids{});
}

TEST_P(SearchTest, PercentUnderscoreAndBackslashMatchThemselves) {
  append(make_message("p1", "t2", "100% sure_ok", Author::user, Delivery::done, 200));
  append(make_message("p2", "t2", "1000 sure ok", Author::user, Delivery::done, 201));
  append(make_message("p3", "t2", "path C:\\temp", Author::user, Delivery::done, 202));
  EXPECT_EQ(find("0%"), Ids{"p1"});
  EXPECT_EQ(find("0% s"), Ids{"p1"});
  EXPECT_EQ(find("e_o"), Ids{"p1"});
  EXPECT_EQ(find("_"), Ids{"p1"});
  EXPECT_EQ(find("%"), Ids{"p1"});
  EXPECT_EQ(find(":\\te"), Ids{"p3"});
}

TEST_P(SearchTest, ANulInTheTermNeverFailsTheSearch) {
  using namespace std::string_literals;
  struct Case {
    std::string term;
    Ids expected;
  };
  const Case cases[] = {
      {"w\0"s, {"k4", "k3"}},           // two characters: the scan, for the one left
      {"제주\0도"s, {"k1"}},              // three and more: the phrase, which cannot hold a NUL
      {"qui\0ck"s, {"k7", "k3"}},
      {"\0 hello world\0"s, {"k4"}},     // left out, then trimmed
      {"\0\0\0"s, {}},                  // nothing left to look for
  };
  for (const auto& c : cases) {
    auto hits = run_coro(stores.messages->search(c.term, std::nullopt, 50));
    ASSERT_TRUE(hits) << hits.error().text;
    Ids ids;
    for (const auto& hit : *hits) ids.push_back(hit.message_id);
    EXPECT_EQ(ids, c.expected);
  }
}

TEST_P(SearchTest, AnEmptyTermFindsNothing) {
  EXPECT_EQ(find(""), Ids{});
  EXPECT_EQ(find(" \t\u3000"), Ids{});
}

TEST_P(SearchTest, StreamingAnswersAreFoundOnlyOnceClosed) {
  append(make_message("k8", "t1", "제주도 일정표 작성 중", Author::agent, Delivery::streaming, 200));
  expect_ok(run_coro(stores.messages->stream_append("k8", " 완료")));
  EXPECT_EQ(find("일정표"), Ids{});
  EXPECT_EQ(find("일정"), Ids{});
  expect_ok(run_coro(stores.messages->finish_stream("k8", app::StreamEnd::done, std::nullopt)));
  EXPECT_EQ(find("일정표"), Ids{"k8"});
  EXPECT_EQ(find("중 완료"), Ids{"k8"});
  EXPECT_EQ(find("일정"), Ids{"k8"});
}

TEST_P(SearchTest, FiltersByThreadAndKeepsTheNewestWithinTheLimit) {
  EXPECT_EQ(find("quick", "t2"), (Ids{"k7", "k3"}));
  EXPECT_EQ(find("quick", "t1"), Ids{});
  EXPECT_EQ(find("quick", "ghost"), Ids{});
  EXPECT_EQ(find("qu", "t1"), Ids{});
  EXPECT_EQ(find("quick", std::nullopt, 1), Ids{"k7"});
  EXPECT_EQ(find("제주", std::nullopt, 1), Ids{"k6"});
}

TEST_P(SearchTest, HitsCarryTheCurrentTitleAndASnippetAroundTheTerm) {
  std::string long_text = std::string(60, 'a') + " 찾을말 " + std::string(60, 'b');
  append(make_message("k9", "t1", long_text, Author::agent, Delivery::done, 300));
  ASSERT_TRUE(value_of(run_coro(stores.threads->set_title("t1", "새 제목"))).has_value());
  auto hits = value_of(run_coro(stores.messages->search(" 찾을말 ", std::nullopt, 5)));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].thread_id, "t1");
  EXPECT_EQ(hits[0].thread_title, "새 제목");
  EXPECT_EQ(hits[0].message_id, "k9");
  EXPECT_EQ(hits[0].author, "agent");
  EXPECT_EQ(hits[0].created_at_ms, 300);
  EXPECT_EQ(hits[0].snippet, "…" + std::string(39, 'a') + " 찾을말 " + std::string(39, 'b') + "…");
}

// However a store reaches frequent, middling and rare terms, each must give exactly the newest matching ids,
// also when rows were stored out of id order and when the newest matches lie far apart.
TEST_P(SearchTest, FrequentAndRareTermsGiveTheNewestMatchesByIdWhateverTheStoreOrder) {
  const auto rows = store_scrambled('m', 400, 7, [](int i) {
    std::string text = "흔한말 " + std::to_string(i);
    if (i % 97 == 5) text += " 드문말";
    if (i % 10 == 3) text += " 열째말";
    return text;
  });
  auto expected = [&](const std::string& term, const std::optional<std::string>& thread, std::size_t limit) {
    return newest_holding(rows, term, thread, limit);
  };
  auto found = [&](const std::string& term, const std::optional<std::string>& thread, std::uint32_t limit) {
    std::vector<std::string> ids;
    for (const auto& h : value_of(run_coro(stores.messages->search(term, thread, limit)))) ids.push_back(h.message_id);
    return ids;
  };
  for (std::string term : {"흔한말", "드문말", "열째말", "말 3"}) {
    for (std::optional<std::string> thread :
         {std::optional<std::string>{}, std::optional<std::string>{"small"}, std::optional<std::string>{"big"}}) {
      for (std::uint32_t limit : {0u, 1u, 5u, 12u, 500u}) {
        EXPECT_EQ(found(term, thread, limit), expected(term, thread, limit))
            << term << " thread=" << thread.value_or("-") << " limit=" << limit;
      }
    }
  }
}

// A long term is looked up by a few of its pieces and each message found checked for the whole term: the answer
// is exactly the newest messages that hold the whole term, also when every message holds every piece of it.
TEST_P(SearchTest, LongTermsGiveExactlyTheNewestMessagesHoldingTheWholeTerm) {
  const std::string term = "오늘 회의에서 정한 일은 내일까지 모두 끝내기로 했어요";
  // Every piece of three characters of the term, but not the term: it without its last word, then without its first.
  const std::string pieces = "오늘 회의에서 정한 일은 내일까지 모두 끝내기로 그리고 회의에서 정한 일은 내일까지 모두 끝내기로 했어요";
  const auto rows = store_scrambled('w', 400, 11, [&](int i) {
    if (i % 61 == 9) return "앞말 " + term;  // the term at the end of a text
    return (i % 37 == 5 ? term : pieces) + " " + std::to_string(i);
  });
  auto expected = [&](const std::optional<std::string>& thread, std::size_t limit) {
    return newest_holding(rows, term, thread, limit);
  };
  for (std::optional<std::string> thread :
       {std::optional<std::string>{}, std::optional<std::string>{"small"}, std::optional<std::string>{"big"}}) {
    for (std::uint32_t limit : {0u, 1u, 5u, 500u}) {
      EXPECT_EQ(find(term, thread, limit), expected(thread, limit)) << thread.value_or("-") << " limit=" << limit;
    }
  }
  EXPECT_EQ(find(term + " 모레"), Ids{});

  // ASCII letters fold in a long term as in a short one; a term that no message holds finds none.
  append(make_message("a1", "t2", "Please DEPLOY the Release Candidate tonight", Author::user, Delivery::done, 900));
  append(make_message("a2", "t2", "deploy the release candidate tomorrow", Author::user, Delivery::done, 901));
  EXPECT_EQ(find("deploy the release candidate TONIGHT"), Ids{"a1"});
  EXPECT_EQ(find("deploy the release candidate TONIGHT", std::nullopt, 0), Ids{}) << "at most `limit`, also for none";
  EXPECT_EQ(find("deploy the release candidate"), (Ids{"a2", "a1"}));
  EXPECT_EQ(find("deploy the release candidate next week"), Ids{});
}

TAVREL_STORE_CONTRACT(SearchTest);

}  // namespace
}  // namespace tavrel::test
