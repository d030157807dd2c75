#include "app/surface/pending_questions.hpp"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/async/runtime.hpp"

namespace tavrel::app::surface {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts a question's wait on the loop; its outcome lands in `out` once the loop has run.
void ask(asio::io_context& io, PendingQuestions& table, std::string id,
         std::optional<std::optional<json::Value>>& out) {
  auto receiver = table.open(id);
  asio::co_spawn(io, table.wait_for(id, std::move(receiver)),
                 [&out](std::exception_ptr, std::optional<json::Value> v) { out = std::move(v); });
}

TEST(PendingQuestions, AnAnswerReachesExactlyItsQuestion) {
  asio::io_context io;
  PendingQuestions table(60s);
  std::vector<std::optional<std::optional<json::Value>>> outs(3);
  for (int i = 0; i < 3; ++i) ask(io, table, "q" + std::to_string(i), outs[i]);
  EXPECT_EQ(table.size(), 3u);
  io.poll();
  // Answers of any JSON kind pass unchanged; the answer to q1 goes to q1 alone.
  EXPECT_TRUE(table.answer("q1", json::Value::array({1, "two", nullptr})));
  EXPECT_TRUE(table.answer("q0", json::Value(nullptr)));
  EXPECT_TRUE(table.answer("q2", json::Value::object({{"ok", true}})));
  io.run();
  ASSERT_TRUE(outs[0] && *outs[0]);
  EXPECT_EQ(**outs[0], json::Value(nullptr));
  EXPECT_EQ(**outs[1], json::Value::array({1, "two", nullptr}));
  EXPECT_EQ(**outs[2], json::Value::object({{"ok", true}}));
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingQuestions, AnAnswerBeforeTheWaitStartsIsKept) {
  asio::io_context io;
  PendingQuestions table(60s);
  auto receiver = table.open("early");
  EXPECT_TRUE(table.answer("early", json::Value(7)));
  auto v = async::block_on(io, table.wait_for("early", std::move(receiver)));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::Value(7));
}

TEST(PendingQuestions, NoAnswerInTimeRemovesTheEntrySoALateReplyFindsNothing) {
  asio::io_context io;
  PendingQuestions table(20ms);
  auto receiver = table.open("late");
  auto v = async::block_on(io, table.wait_for("late", std::move(receiver)));
  EXPECT_FALSE(v);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.answer("late", json::Value(1)));
}

TEST(PendingQuestions, SecondReplyAndUnknownIdFindNothing) {
  PendingQuestions table(60s);
  auto receiver = table.open("once");
  EXPECT_TRUE(table.answer("once", json::Value(1)));
  EXPECT_FALSE(table.answer("once", json::Value(2)));
  EXPECT_FALSE(table.answer("never-asked", json::Value(3)));
}

TEST(PendingQuestions, DroppingTheEntryEndsTheWaitAtOnce) {
  asio::io_context io;
  PendingQuestions table(60s);
  std::optional<std::optional<json::Value>> out;
  ask(io, table, "gone", out);
  io.poll();
  EXPECT_FALSE(out);
  table.drop("gone");
  io.run();  // would hang for a minute if the drop did not wake the wait
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
}

TEST(PendingQuestions, AnAbandonedQuestionLeavesNoEntry) {
  asio::io_context io;
  PendingQuestions table(60s);
  asio::cancellation_signal cancel;
  auto receiver = table.open("abandoned");
  asio::co_spawn(io, table.wait_for("abandoned", std::move(receiver)),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_EQ(table.size(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.answer("abandoned", json::Value(1)));
}

TEST(PendingQuestions, AskingPublishesUnderAFreshIdAndLeavesNoEntryBehind) {
  // What publishing does with the request id it is handed: answer at once, find no thread, fail, or say nothing.
  enum class Publishing { answers_at_once, no_thread, fails, silent };
  struct Case {
    Publishing publishing;
    std::optional<json::Value> answer;
    std::optional<AskMiss> miss;
    bool failed = false;
  };
  const Case cases[] = {
      {Publishing::answers_at_once, json::Value::object({{"ok", true}}), std::nullopt},
      {Publishing::no_thread, std::nullopt, AskMiss::thread_gone},
      {Publishing::fails, std::nullopt, std::nullopt, true},
      {Publishing::silent, std::nullopt, AskMiss::unanswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.publishing));
    asio::io_context io;
    PendingQuestions table(20ms);
    std::vector<std::string> published;
    auto publish = [&](std::string id) -> asio::awaitable<Result<bool>> {
      published.push_back(id);
      EXPECT_EQ(table.size(), 1u);  // the entry is there before the question goes out
      switch (c.publishing) {
        case Publishing::answers_at_once: EXPECT_TRUE(table.answer(id, json::Value::object({{"ok", true}}))); break;
        case Publishing::no_thread: co_return false;
        case Publishing::fails: co_return std::unexpected(Error::internal("저장소 오류"));
        case Publishing::silent: break;
      }
      co_return true;
    };
    auto first = async::block_on(io, table.ask(publish));
    auto second = async::block_on(io, table.ask(publish));
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].size(), 36u);
    EXPECT_NE(published[0], published[1]);
    EXPECT_EQ(table.size(), 0u);
    if (c.failed) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().text, "저장소 오류");
      continue;
    }
    ASSERT_TRUE(first);
    if (c.answer) {
      ASSERT_TRUE(*first);
      EXPECT_EQ(**first, *c.answer);
    } else {
      ASSERT_FALSE(*first);
      EXPECT_EQ(first->error(), *c.miss);
    }
  }
}

}  // namespace
}  // namespace tavrel::app::surface
