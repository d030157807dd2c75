#include "adapters/http/body_budget.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "adapters/http/server.hpp"
#include "adapters/http/stack.hpp"

namespace tavrel::adapters::http {
namespace {

// A service that says nothing about its callers.
class PlainService final : public Service {
 public:
  boost::asio::awaitable<Response> serve(Request&) override { co_return text_answer(200, "ok"); }
};

// A body whose caller nobody named (a hold never counted for anyone, a service that tells no callers apart, a
// stack without callers) gets one caller's share, shared with every other such body, and none of the room kept for
// the owner: a body path that forgets to say whose body it reads fails closed. The owner, named, takes any room.
TEST(BudgetHold, ABodyNobodyNamedGetsTheSmallestShareAndNoneOfTheOwnersRoom) {
  Request head;
  head.method = "POST";
  head.path = "/api/x";
  head.peer = "127.0.0.1";
  PlainService service;
  Stack stack(Router{}, CorsPolicy::parse(std::string_view("https://app.example")),
              [](Request& r, const Next& next) { return next(r); });
  struct Source {
    const char* name;
    std::optional<BodyCaller> caller;  // none: count_for is never called
  };
  const Source sources[] = {
      {"a hold never counted", std::nullopt},
      {"a service's default", service.body_caller(head)},
      {"a stack without callers", stack.body_caller(head)},
  };
  struct Case {
    BudgetShares::Policy policy;
    std::size_t most;  // the most a body nobody named holds
  };
  const Case cases[] = {
      {{.budget = 1000, .owner_room = 200, .share = 300}, 300},   // the share
      {{.budget = 1000, .owner_room = 200, .share = 1000}, 800},  // all but the owner's room
  };
  for (const auto& source : sources) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source.name) + ", share " + std::to_string(c.policy.share));
      BudgetShares shares(c.policy);
      BudgetHold hold(shares);
      if (source.caller) hold.count_for(*source.caller);
      EXPECT_FALSE(hold.try_grow_to(c.most + 1));
      ASSERT_TRUE(hold.try_grow_to(c.most));
      BudgetHold another(shares);  // a second such body: the same caller
      EXPECT_FALSE(another.try_grow_to(1));
      EXPECT_EQ(another.take(1), json::BuildRoom::Grant::busy);
      BudgetHold owner(shares);
      owner.count_for(BodyCaller::the_owner());
      EXPECT_TRUE(owner.try_grow_to(c.policy.budget - c.most));
    }
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
