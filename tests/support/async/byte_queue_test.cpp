#include "support/async/byte_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/process_watch.hpp"

namespace tavrel::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Senders fill the queue up to its bytes and then wait; each block the receiving thread takes makes room.
TEST(ByteQueue, ASenderWaitsWhileTheBytesAreAtTheLimit) {
  Runtime rt(2);
  rt.start();
  ByteQueue queue(10);
  std::atomic<int> sent{0};
  Task sender = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    for (const char* block : {"aaaa", "bbbb", "cccc", "dddddddddddddddd"}) {
      EXPECT_TRUE(co_await queue.send(block));
      ++sent;
    }
  });
  // Two blocks fit (8 bytes), the third would pass 10.
  ASSERT_TRUE(tavrel::testing::eventually([&] { return sent >= 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(queue.bytes(), 8u);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(queue.receive().value_or("?"));
  // A block larger than the whole limit went in once the queue was empty.
  EXPECT_EQ(got, (std::vector<std::string>{"aaaa", "bbbb", "cccc", "dddddddddddddddd"}));
  ASSERT_TRUE(sender.wait_finished(5s));
  EXPECT_EQ(queue.bytes(), 0u);
}

// The close ends both sides at once: a sender waiting for room gets false, the receiver nothing more (what was
// queued is dropped), later sends false.
TEST(ByteQueue, CloseEndsAWaitingSenderAndTheReceiver) {
  Runtime rt(2);
  rt.start();
  ByteQueue queue(4);
  std::optional<bool> second;
  Task sender = Task::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await queue.send("abcd"));
    second = co_await queue.send("efgh");
  });
  ASSERT_TRUE(tavrel::testing::eventually([&] { return queue.bytes() >= 4; }));
  std::optional<std::string> after_close = "unset";
  queue.close();
  ASSERT_TRUE(sender.wait_finished(5s));
  EXPECT_EQ(second, false);
  std::thread receiver([&] { after_close = queue.receive(); });
  receiver.join();
  EXPECT_EQ(after_close, std::nullopt);
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_TRUE(queue.is_closed());

  // A receiver already waiting is woken by the close too.
  ByteQueue idle(4);
  std::optional<std::string> woke = "unset";
  std::thread waiting([&] { woke = idle.receive(); });
  std::this_thread::sleep_for(20ms);
  idle.close();
  waiting.join();
  EXPECT_EQ(woke, std::nullopt);
}

}  // namespace
}  // namespace tavrel::async
