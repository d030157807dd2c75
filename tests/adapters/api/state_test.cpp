#include "adapters/api/state.hpp"

#include <gtest/gtest.h>

#include "adapters/cards/deck.hpp"
#include "support/env_table.hpp"

namespace tavrel::adapters {
namespace {

// A state or a deck without a clock is a programming error: it stops the process at once, naming the holder,
// instead of reading the time from somewhere else later.
TEST(RequiredClock, AStateOrADeckWithoutAClockStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(http_api::ApiState state(nullptr), "an ApiState was built without a clock");
  EXPECT_DEATH(cards::Deck deck(cards::DeckOptions{nullptr, testing::env_table({}), {}, {}}),
               "a card deck was built without a clock");
}

}  // namespace
}  // namespace tavrel::adapters
