#include "app/onboarding/marks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/chat/pipeline_fixture.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::app::onboarding {
namespace {

using json::Value;

// A thread of a fresh chat service, and the chip changes of one hub over it.
class ThreadChips : public ::testing::Test {
 protected:
  ThreadChips() {
    auto sent = hub.send(std::nullopt, "안녕");
    EXPECT_TRUE(sent) << sent.error().text;
    thread_id = thread_of(*sent)->id;
  }

  ChipChangeOutcome change(const Value& changes) {
    auto out = hub.run(change_thread_chips(*hub.svc, writes, thread_id, changes.as_object(), *hub.clock));
    EXPECT_TRUE(out) << out.error().text;
    return *out;
  }
  // The thread's stored "goal" as JSON text, and the stored revision.
  std::pair<std::string, std::int64_t> stored() {
    auto read = hub.run(read_thread_chips(*hub.svc));
    EXPECT_TRUE(read);
    const Value* values = read->first.find(thread_id);
    return {json::write(values ? values->get("goal") : Value()), read->second};
  }
  // Another hub on the same database replaces the thread's values behind this one's back.
  void written_elsewhere(const Value& goal) {
    const auto [_, rev] = stored();
    Value state = Value::object({{thread_id, Value::object({{"goal", goal}, {"_at", Value(1)}})}});
    auto put = hub.run(hub.svc->put_pref("thread_chips", json::write(state), rev));
    ASSERT_TRUE(put);
    ASSERT_TRUE(std::holds_alternative<PrefWritten>(*put));
  }

  testing::Pipeline hub;
  ChipWrites writes;
  std::string thread_id;
};

TEST_F(ThreadChips, AChangeThatIsNoneAgainstTheRememberedStateStillReachesAStateWrittenElsewhere) {
  EXPECT_EQ(change(Value::object({{"goal", "a"}})).chips.get("goal"), Value("a"));
  EXPECT_EQ(stored(), (std::pair<std::string, std::int64_t>{R"("a")", 1}));

  // The same value again changes nothing here, but the store now holds another hub's value.
  written_elsewhere(Value("b"));
  const ChipChangeOutcome again = change(Value::object({{"goal", "a"}}));
  EXPECT_EQ(again.change, ChipChange::done);
  EXPECT_EQ(again.chips.get("goal"), Value("a"));
  EXPECT_EQ(stored(), (std::pair<std::string, std::int64_t>{R"("a")", 3}));

  // A change against a remembered state that went stale is written over what the store holds.
  written_elsewhere(Value("c"));
  EXPECT_EQ(change(Value::object({{"goal", "d"}})).chips.get("goal"), Value("d"));
  EXPECT_EQ(stored(), (std::pair<std::string, std::int64_t>{R"("d")", 5}));
}

TEST_F(ThreadChips, AMissingThreadIsRefusedBeforeAnyWrite) {
  thread_id = "no-such-thread";
  EXPECT_EQ(change(Value::object({{"goal", "a"}})).change, ChipChange::thread_gone);
  EXPECT_EQ(stored().second, 0);
}

}  // namespace
}  // namespace tavrel::app::onboarding
