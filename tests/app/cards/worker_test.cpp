#include "app/cards/worker.hpp"

#include <gtest/gtest.h>

namespace tavrel::app::cards {
namespace {

TEST(CardsWorker, WakeTest) {
  using namespace domain::chat_event;
  Batch batch;
  EXPECT_TRUE(worker_wakes(ThreadOpened{}, batch));
  EXPECT_TRUE(worker_wakes(ThreadUpdated{}, batch));
  EXPECT_TRUE(worker_wakes(MessageEnded{"t", "m1", false, {}}, batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(worker_wakes(MessageEnded{"t", "m2", true, {}}, batch));
  EXPECT_TRUE(worker_wakes(MessageEnded{"t", "m2", true, {}}, batch));
  EXPECT_FALSE(worker_wakes(CardsUpdated{}, batch));
  EXPECT_FALSE(worker_wakes(MessageStarted{}, batch));
  EXPECT_EQ(batch, (Batch{{"t", "m2"}, {"t", "m2"}}));
}

}  // namespace
}  // namespace tavrel::app::cards
