#include "app/onboarding/onboarding.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/chat/pipeline_fixture.hpp"
#include "domain/marks/display.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::app::onboarding {
namespace {

using domain::Sample;
using domain::SampleTurn;
using json::Value;
using testing::Pipeline;
template <class T>
using Op = boost::asio::awaitable<Result<T>>;

// The memory thread store, whose writes of new threads (create, write_threads) let other tasks run first and can
// fail at a given call.
class SlowThreads final : public ThreadStore {
 public:
  explicit SlowThreads(std::shared_ptr<ThreadStore> inner) : inner_(std::move(inner)) {}
  int creates = 0;
  int fail_create = 0;  // the call number (from 1) that fails; 0: none
  int writes = 0;
  int fail_write = 0;  // the write_threads call number (from 1) that fails; 0: none

  Op<void> create(domain::Thread t) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (++creates == fail_create) co_return fail(Error::internal("db down"));
    co_return co_await inner_->create(std::move(t));
  }
  Op<std::vector<domain::Thread>> list_recent(std::uint32_t n) override { return inner_->list_recent(n); }
  Op<std::vector<domain::Thread>> list_page(std::optional<bool> a, std::optional<std::int64_t> b,
                                            std::optional<std::string> b_id, std::uint32_t n) override {
    return inner_->list_page(a, b, std::move(b_id), n);
  }
  Op<std::optional<domain::Thread>> get(std::string id) override { return inner_->get(std::move(id)); }
  Op<std::optional<domain::Thread>> touch(std::string id, domain::ThreadState s, std::string p,
                                          std::int64_t at) override {
    return inner_->touch(std::move(id), s, std::move(p), at);
  }
  Op<std::optional<domain::Thread>> set_title(std::string id, std::string t) override {
    return inner_->set_title(std::move(id), std::move(t));
  }
  Op<std::optional<domain::Thread>> set_display(std::string id, domain::DisplayUpdate u) override {
    return inner_->set_display(std::move(id), std::move(u));
  }
  Op<bool> title_pinned(std::string id) override { return inner_->title_pinned(std::move(id)); }
  Op<void> set_title_pinned(std::string id, bool p) override { return inner_->set_title_pinned(std::move(id), p); }
  Op<std::optional<domain::Thread>> rename(std::string id, std::optional<std::string> t) override {
    return inner_->rename(std::move(id), std::move(t));
  }
  Op<TabsWritten> write_tabs(TabsWrite change) override { return inner_->write_tabs(std::move(change)); }
  Op<std::vector<std::int64_t>> write_threads(ThreadsWrite write) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (++writes == fail_write) co_return fail(Error::internal("db down"));
    co_return co_await inner_->write_threads(std::move(write));
  }
  Op<std::optional<domain::Thread>> set_preview(std::string id, std::string p) override {
    return inner_->set_preview(std::move(id), std::move(p));
  }
  Op<bool> remove(std::string id) override { return inner_->remove(std::move(id)); }
  Op<std::optional<std::string>> session_key(std::string id) override { return inner_->session_key(std::move(id)); }
  Op<void> set_session_key(std::string id, std::optional<std::string> k) override {
    return inner_->set_session_key(std::move(id), std::move(k));
  }
  Op<std::optional<std::string>> digest(std::string id) override { return inner_->digest(std::move(id)); }
  Op<void> set_digest(std::string id, std::string d) override { return inner_->set_digest(std::move(id), std::move(d)); }

 private:
  std::shared_ptr<ThreadStore> inner_;
};

constexpr std::int64_t T = 1'700'000'000'000;

std::vector<Sample> three_samples() {
  return {
      Sample{"[예시] 하나", "자유게시판", {{"user", "첫 질문"}, {"agent", "✅ 첫 답\n- 자세히"}}},
      Sample{"[예시] 둘", std::nullopt, {}},
      Sample{"[예시] 셋", "모르는채널", {{"user", "물음"}, {"User", "대문자 화자"}}},
  };
}

Value chip(std::string_view name, int n) { return Value::object({{"이름", name}, {"n", n}}); }

class OnboardingApply : public ::testing::Test {
 protected:
  OnboardingApply() : threads(std::make_shared<SlowThreads>(p.mem.stores.threads)) {
    ports = SamplePorts{threads, p.mem.stores.messages, p.bus, p.clock};
    effects.merge_chips = [](const std::optional<Value>& stored, const std::vector<Value>& added) {
      std::vector<Value> out;
      if (stored && stored->is_array()) out = stored->as_array();
      out.insert(out.end(), added.begin(), added.end());
      return out;
    };
    // The write lets other tasks run while it lasts, as a write on the blocking pool does.
    effects.write_office = [this](std::string text) -> boost::asio::awaitable<Result<void>> {
      most_writing = std::max(most_writing, ++writing);
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      office_writes.push_back(std::move(text));
      --writing;
      co_return ok();
    };
  }

  Plan plan() {
    Plan plan;
    plan.persona_id = "tax";
    plan.office = Value::object({{"company", "한빛"}});
    plan.channels = std::vector<std::string>{"기장", "자유게시판"};
    plan.chips = {chip("요약", 1)};
    plan.office_text = "# office\n";
    plan.samples = three_samples();
    return plan;
  }
  Result<void> apply_plan(Plan plan) { return p.run(apply(*p.svc, ports, *p.mem.channels, effects, std::move(plan))); }
  std::optional<std::string> pref(const std::string& key) {
    std::lock_guard lk(p.db->mu);
    auto it = p.db->prefs.find(key);
    if (it == p.db->prefs.end()) return std::nullopt;
    return it->second.value;
  }
  std::vector<std::string> recorded() {
    auto text = pref("sample_threads");
    if (!text) return {};
    return *json::from_json_text<std::vector<std::string>>(*text);
  }

  Pipeline p;
  std::vector<std::string> saved_channels = p.mem.channels->names();
  std::shared_ptr<SlowThreads> threads;
  SamplePorts ports;
  Effects effects;
  std::vector<std::string> office_writes;
  int writing = 0;       // office writes under way
  int most_writing = 0;  // the most under way at once
};

TEST_F(OnboardingApply, WritesEveryStepAndMakesTheSampleThreads) {
  p.db->prefs["macros"] = PrefValue{R"([{"이름":"기존"}])", 3};
  ASSERT_TRUE(apply_plan(plan()));

  EXPECT_EQ(p.mem.channels->names(), (std::vector<std::string>{"기장", "자유게시판"}));
  EXPECT_EQ(pref("channels"), R"(["기장","자유게시판"])");
  EXPECT_EQ(pref("macros"), R"([{"이름":"기존"},{"n":1,"이름":"요약"}])");
  EXPECT_EQ(office_writes, std::vector<std::string>{"# office\n"});
  EXPECT_EQ(pref("onboarding"), R"({"at_ms":1700000000000,"office":{"company":"한빛"},"persona":"tax"})");

  const auto ids = recorded();
  ASSERT_EQ(ids.size(), 3u);
  struct Expected {
    std::string title;
    std::int64_t at;
    std::optional<std::string> channel;
    std::string preview;
  };
  const std::vector<Expected> expected{{"[예시] 하나", T, "자유게시판", "✅ 첫 답 - 자세히"},
                                       {"[예시] 둘", T - 2'220'000, std::nullopt, ""},
                                       {"[예시] 셋", T - 4'440'000, std::nullopt, "대문자 화자"}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto thread = p.db->thread(ids[i]);
    ASSERT_TRUE(thread) << i;
    EXPECT_EQ(thread->title, expected[i].title);
    EXPECT_EQ(thread->state, domain::ThreadState::idle);
    EXPECT_EQ(thread->updated_at_ms, expected[i].at);
    EXPECT_EQ(thread->preview, expected[i].preview);
    EXPECT_EQ(thread->marks.channel, expected[i].channel) << i;
    EXPECT_EQ(thread->marks.read_at_ms, T);
    EXPECT_FALSE(thread->marks.unread);
    EXPECT_TRUE(p.db->pinned.contains(ids[i]));
  }

  const auto first = p.db->thread_messages(ids[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].created_at_ms, T - 60'000);
  EXPECT_EQ(first[1].created_at_ms, T);
  EXPECT_EQ(first[0].author, domain::Author::user);
  EXPECT_EQ(first[1].author, domain::Author::agent);
  EXPECT_EQ(first[1].delivery, domain::Delivery::done);
  EXPECT_TRUE(p.db->thread_messages(ids[1]).empty());
  const auto third = p.db->thread_messages(ids[2]);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[1].author, domain::Author::agent);  // "User" is not "user"

  const auto opened = p.events_of<domain::chat_event::ThreadOpened>();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].thread.id, ids[0]);
  EXPECT_EQ(opened[0].thread.marks.channel, "자유게시판");
  EXPECT_TRUE(p.events_of<domain::chat_event::MessageStarted>().empty());
}

TEST_F(OnboardingApply, ASecondApplyMakesNoSecondSetWhileOneSampleRemains) {
  ASSERT_TRUE(apply_plan(plan()));
  const auto ids = recorded();
  ASSERT_TRUE(p.run(p.mem.stores.threads->remove(ids[0])));
  p.advance(5'000);
  ASSERT_TRUE(apply_plan(plan()));
  EXPECT_EQ(recorded(), ids);
  EXPECT_EQ(p.db->threads.size(), 2u);
  EXPECT_EQ(office_writes.size(), 2u);
  EXPECT_NE(pref("onboarding")->find("1700000005000"), std::string::npos);
}

TEST_F(OnboardingApply, StepsThatAreOffLeaveTheirPreferencesAlone) {
  Plan off = plan();
  off.channels = std::vector<std::string>{};  // every channel cleaned away
  off.chips.clear();
  off.office_text.reset();
  off.samples.reset();
  ASSERT_TRUE(apply_plan(std::move(off)));
  EXPECT_EQ(p.mem.channels->names(), saved_channels);
  for (const char* key : {"channels", "macros", "sample_threads"}) EXPECT_FALSE(pref(key)) << key;
  EXPECT_TRUE(office_writes.empty());
  EXPECT_TRUE(p.db->threads.empty());
  EXPECT_TRUE(pref("onboarding"));

  Plan none = plan();
  none.samples = std::vector<Sample>{};
  ASSERT_TRUE(apply_plan(std::move(none)));
  EXPECT_EQ(pref("sample_threads"), "[]");
}

TEST_F(OnboardingApply, AFailedWriteOfTheSamplesStoresNoneOfThemAndTheRetryMakesTheWholeSet) {
  threads->fail_write = 1;
  auto failed = apply_plan(plan());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "db down");
  // Neither a sample thread nor a record that names one: nothing half made stays.
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(p.db->threads.empty());
  EXPECT_TRUE(p.db->messages.empty());
  EXPECT_FALSE(pref("onboarding"));

  ASSERT_TRUE(apply_plan(plan()));
  EXPECT_EQ(recorded().size(), 3u);
  EXPECT_EQ(p.db->threads.size(), 3u);
  EXPECT_TRUE(pref("onboarding"));

  auto removed = p.run(remove_samples(*p.svc));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);
  EXPECT_TRUE(p.db->threads.empty());
  EXPECT_EQ(pref("sample_threads"), "[]");
}

TEST_F(OnboardingApply, TwoAppliesAtOnceMakeOneSet) {
  int finished = 0;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        p.ioc,
        [&]() -> boost::asio::awaitable<void> {
          EXPECT_TRUE(co_await apply(*p.svc, ports, *p.mem.channels, effects, plan()));
          ++finished;
        },
        boost::asio::detached);
  }
  p.settle();
  ASSERT_EQ(finished, 2);
  EXPECT_EQ(p.db->threads.size(), 3u);
  EXPECT_EQ(recorded().size(), 3u);
  // Each write of the office profile ran within its apply's turn.
  EXPECT_EQ(office_writes.size(), 2u);
  EXPECT_EQ(most_writing, 1);
}

TEST(OnboardingPrefs, SampleIdsAreTheRecordedThreadsThatStillExist) {
  Pipeline p;
  p.db->add_thread("a");
  p.db->add_thread("c");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {R"(["a","b","c"])", {"a", "c"}},
      {R"({"a":1})", {}},
      {R"(["a",1])", {}},
      {"not json", {}},
  };
  for (const auto& [stored, ids] : cases) {
    p.db->prefs["sample_threads"] = PrefValue{stored, 1};
    auto read = p.run(sample_thread_ids(*p.svc));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, ids) << stored;
  }
  p.db->fail_next("get");
  p.db->prefs["sample_threads"] = PrefValue{R"(["a"])", 1};
  EXPECT_FALSE(p.run(sample_thread_ids(*p.svc)));

  p.db->prefs.erase("sample_threads");
  auto removed = p.run(remove_samples(*p.svc));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(p.db->threads.size(), 2u);
  EXPECT_EQ(p.db->prefs["sample_threads"].value, "[]");
}

// A catalog of two personas, the second of which stands in for an unknown id.
domain::Starter two_personas() {
  domain::Starter catalog;
  catalog.office_fields = {{"company", "회사", "예: 가나"}};
  catalog.common_samples = {{"[예시] 공통", std::nullopt, {}}};
  catalog.personas = {
      {"tax", "", "세무", "", "", {" 세무 ", "[x]"}, {}, {json::Value::object({{"id", "a"}})}, {{"[예시] 세무", std::nullopt, {}}}},
      {"shop", "", "가게", "", "", {"가게"}, {}, {}, {}},
  };
  return catalog;
}

TEST(OnboardingPlan, TakesWhatTheChoiceAsksForFromItsPersona) {
  const domain::Starter catalog = two_personas();
  const json::Value answers = json::Value::object({{"company", "가나"}});

  Plan all = plan_of(catalog, {"tax", answers, true, true, true}, true);
  EXPECT_EQ(all.persona_id, "tax");
  EXPECT_EQ(all.office, answers);
  EXPECT_EQ(all.channels, (std::vector<std::string>{"세무"}));
  EXPECT_EQ(all.chips, (std::vector<json::Value>{json::Value::object({{"id", "a"}})}));
  ASSERT_TRUE(all.samples);
  EXPECT_EQ(all.samples->size(), 2u);  // the common one, then the persona's
  ASSERT_TRUE(all.office_text);
  EXPECT_NE(all.office_text->find("가나"), std::string::npos);

  // Steps switched off, answers that are no object, no data folder, an unknown persona.
  Plan none = plan_of(catalog, {"nobody", json::Value::array({1}), false, false, false}, false);
  EXPECT_EQ(none.persona_id, "shop");
  EXPECT_EQ(none.office, json::Value::object());
  EXPECT_FALSE(none.channels);
  EXPECT_TRUE(none.chips.empty());
  EXPECT_FALSE(none.samples);
  EXPECT_FALSE(none.office_text);
}

}  // namespace
}  // namespace tavrel::app::onboarding
