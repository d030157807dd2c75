// The one-time tickets of the terminal socket: one session, one attempt, thirty seconds.
#include "app/terminal/tickets.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tavrel::app::terminal {
namespace {

TEST(TermTickets, OneAttemptOneSessionThirtySeconds) {
  auto api = std::make_shared<TicketBook>();
  const std::int64_t t0 = 1'000'000;
  auto a = *api->issue_ticket("A", t0);
  EXPECT_FALSE(api->take_ticket(a, "B", t0));  // other session: refused and spent
  EXPECT_FALSE(api->take_ticket(a, "A", t0));
  auto b = *api->issue_ticket("A", t0);
  EXPECT_TRUE(api->take_ticket(b, "A", t0 + kTicketLifeMs - 1));
  EXPECT_FALSE(api->take_ticket(b, "A", t0 + 1));  // used
  auto c = *api->issue_ticket("A", t0);
  EXPECT_FALSE(api->take_ticket(c, "A", t0 + kTicketLifeMs));  // expires_ms itself is too late
  // An issue purges every expired ticket, of any session.
  (void)*api->issue_ticket("A", t0);
  (void)*api->issue_ticket("B", t0);
  EXPECT_EQ(api->ticket_count(), 2u);
  (void)*api->issue_ticket("C", t0 + kTicketLifeMs);
  EXPECT_EQ(api->ticket_count(), 1u);
}

}  // namespace
}  // namespace tavrel::app::terminal
