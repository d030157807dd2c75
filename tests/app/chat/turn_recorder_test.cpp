#include "app/chat/turn_recorder.hpp"

#include <gtest/gtest.h>

#include "app/chat/pipeline_fixture.hpp"
#include "app/chat/turn_runner.hpp"

namespace tavrel::testing {
namespace {

// ---- recorder and persistence ----

TEST(TurnRecorder, PiecesPiledUpWhileAWriteIsInFlightGoOutInOneWrite) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->messages.push_back(app::turn_runner::agent_opening("t1", 0));
  const std::string mid = p.db->messages.back().id;
  auto [tx, rx] = app::recording::ChunkChannel::make(p.ioc.get_executor());
  tx.send(app::recording::ChunkPiece{"a"});
  tx.send(app::recording::ChunkPiece{"b"});
  tx.send(app::recording::ChunkPiece{"c"});
  tx.send(app::recording::ChunkEnd{});
  tx.send(app::recording::ChunkPiece{"after the end"});
  auto c = p.clock;
  p.run_void(app::recording::persist_chunks(mid, std::move(rx), p.mem.stores.messages, {500, 1000, 2000, 4000},
                                            [c](std::int64_t ms) { return c->sleep_ms(ms); }));
  EXPECT_EQ(p.db->stream_appends, (std::vector<std::string>{"abc"}));
  // The close is not the piece task's: the message still streams.
  EXPECT_EQ(p.db->message(mid)->delivery, domain::Delivery::streaming);
}

TEST(TurnRecorder, PieceTaskEndsWhenEverySenderIsGoneWithoutClose) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->messages.push_back(app::turn_runner::agent_opening("t1", 0));
  const std::string mid = p.db->messages.back().id;
  auto [tx, rx] = app::recording::ChunkChannel::make(p.ioc.get_executor());
  tx.send(app::recording::ChunkPiece{"a"});
  tx.reset();
  auto c = p.clock;
  p.run_void(app::recording::persist_chunks(mid, std::move(rx), p.mem.stores.messages, {},
                                            [c](std::int64_t ms) { return c->sleep_ms(ms); }));
  EXPECT_EQ(p.db->message(mid)->text, "a");
  EXPECT_EQ(p.db->message(mid)->delivery, domain::Delivery::streaming);
}

boost::asio::awaitable<void> run_retry(std::shared_ptr<std::optional<Result<void>>> out,
                                      std::function<boost::asio::awaitable<Result<void>>()> op,
                                      std::function<boost::asio::awaitable<void>(std::int64_t)> sleeper) {
  std::vector<std::int64_t> delays{500, 1000, 2000, 4000};
  std::string what = "조각";
  *out = co_await app::recording::store_retry(std::move(what), std::move(op), std::move(delays), std::move(sleeper));
}

TEST(TurnRecorder, StoreRetryWaitsAndLogsEachFailedAttempt) {
  struct Case {
    int failures;
    bool ok;
    std::vector<std::int64_t> waits;
    std::size_t debug_lines;
  };
  const Case cases[] = {
      {0, true, {}, 0},
      {2, true, {500, 1000}, 2},
      {9, false, {500, 1000, 2000, 4000}, 5},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Pipeline p;
    auto left = std::make_shared<int>(c.failures);
    auto calls = std::make_shared<int>(0);
    auto result = std::make_shared<std::optional<Result<void>>>();
    auto clock = p.clock;
    auto op = [left, calls]() -> boost::asio::awaitable<Result<void>> {
      ++*calls;
      if ((*left)-- > 0) co_return fail(Error::internal("busy"));
      co_return ok();
    };
    auto sleeper = [clock](std::int64_t ms) { return clock->sleep_ms(ms); };
    boost::asio::co_spawn(p.ioc, run_retry(result, op, sleeper), boost::asio::detached);
    for (int i = 0; i < 10 && !*result; ++i) p.advance(5000);
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->has_value(), c.ok);
    EXPECT_EQ(p.clock->sleeps(), c.waits);
    EXPECT_EQ(*calls, static_cast<int>(c.waits.size()) + 1);
    EXPECT_EQ(count_lines(logs, {"저장 재시도", "busy", "조각"}), c.debug_lines);
  }
}

TEST(TurnRecorder, SessionKeysApplyInOrderAndStopEndsTheTask) {
  Pipeline p;
  p.db->add_thread("t1");
  auto [tx, rx] = app::recording::KeyChannel::make(p.ioc.get_executor());
  tx.send(app::recording::KeySet{"k1"});
  tx.send(app::recording::KeyClear{});
  tx.send(app::recording::KeyStop{});
  tx.send(app::recording::KeySet{"late"});
  p.run_void(app::recording::store_session_key("t1", std::move(rx), p.mem.stores.threads));
  EXPECT_FALSE(p.db->session_key("t1"));
}

}  // namespace
}  // namespace tavrel::testing
