// The pipeline on a multi-thread runtime: sends, cuts and stops racing in a few threads must leave every
// answer closed and no turn running.
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/chat/service.hpp"
#include "app/fakes/fake_engine.hpp"
#include "app/fakes/memory_stores.hpp"
#include "app/fakes/recording_bus.hpp"

namespace tavrel::testing {
namespace {

// Fixed time whose sleeps only yield, so store retries and queue waits pass at once.
struct YieldingClock final : async::AsyncClock {
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
  boost::asio::awaitable<void> sleep_ms(std::int64_t) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> sleep_until_ms(std::int64_t) override { co_await sleep_ms(0); }
};

TEST(PipelineThreads, RacingSendsAndStopsLeaveNothingOpen) {
  boost::asio::io_context ioc(4);
  auto work = boost::asio::make_work_guard(ioc);
  MemoryStores mem;
  auto bus = std::make_shared<RecordingBus>();
  auto engine = std::make_shared<ScriptedEngine>(ioc.get_executor());
  engine->fallback = [](app::TurnRequest&, domain::TurnSink& sink) -> boost::asio::awaitable<app::TurnOutcome> {
    auto ex = co_await boost::asio::this_coro::executor;
    sink.set_session("k");
    for (int i = 0; i < 5; ++i) {
      sink.on_delta("조각 ");
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    co_return app::TurnOutcome::answered();
  };
  const std::vector<std::string> threads{"a", "b", "c"};
  for (auto& t : threads) mem.db->add_thread(t);
  app::ChatServiceDeps deps;
  deps.stores = mem.stores;
  deps.blobs = mem.blobs;
  deps.bus = bus;
  deps.engine = engine;
  deps.clock = std::make_shared<YieldingClock>();
  deps.channels = mem.channels;
  deps.executor = ioc.get_executor();
  deps.timings.store_retry_ms = {1, 1, 1, 1};
  auto svc = app::ChatService::create(std::move(deps));

  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ioc.run(); });

  std::atomic<int> left{60};
  for (int i = 0; i < 60; ++i) {
    boost::asio::co_spawn(
        ioc,
        [](std::shared_ptr<app::ChatService> s, std::string t, int i, std::atomic<int>* left) -> boost::asio::awaitable<void> {
          if (i % 4 == 3) {
            (void)co_await s->cancel(t);
          } else {
            app::SendRequest req;
            req.thread_id = t;
            req.text = "말 " + std::to_string(i);
            req.queue = i % 5 == 0;
            (void)co_await s->send(std::move(req));
          }
          --*left;
        }(svc, threads[i % threads.size()], i, &left),
        boost::asio::detached);
  }
  for (int i = 0; i < 2000 && (left > 0 || !svc->running_threads().empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Let queue resumes and closing tasks finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 400 && !svc->running_threads().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EXPECT_EQ(left.load(), 0);
  EXPECT_TRUE(svc->running_threads().empty());
  work.reset();
  svc.reset();
  ioc.stop();
  for (auto& th : pool) th.join();

  std::size_t streaming = 0;
  for (auto& m : mem.db->messages)
    if (m.delivery == domain::Delivery::streaming) ++streaming;
  EXPECT_EQ(streaming, 0u);
}

}  // namespace
}  // namespace tavrel::testing
