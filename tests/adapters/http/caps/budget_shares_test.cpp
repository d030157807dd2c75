#include "adapters/http/caps/budget_shares.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = BudgetShares::Answer;
using Account = BudgetShares::Account;

constexpr std::size_t MiB = 1024 * 1024;

Account owner() { return Account{BodyCaller::the_owner(), 0}; }
Account caller(std::string key) { return Account{BodyCaller{std::move(key), false}, 0}; }

// Waits in turn on a loop the test runs by hand: the answer once the wait has ended.
class Waits {
 public:
  explicit Waits(BudgetShares& shares) : shares_(shares) {}
  std::optional<bool>& wait(Account& account, std::size_t more, std::chrono::milliseconds within = 20s) {
    auto& result = results_.emplace_back();
    asio::co_spawn(io_, shares_.take_in_turn(account, more, std::chrono::steady_clock::now() + within),
                   [&result](std::exception_ptr, bool granted) { result = granted; });
    run();
    return result;
  }
  // The same, ended when `cancel` is emitted.
  std::optional<bool>& wait(Account& account, std::size_t more, asio::cancellation_signal& cancel) {
    auto& result = results_.emplace_back();
    asio::co_spawn(io_, shares_.take_in_turn(account, more, std::chrono::steady_clock::now() + 60s),
                   asio::bind_cancellation_slot(cancel.slot(),
                                                [&result](std::exception_ptr, bool granted) { result = granted; }));
    run();
    return result;
  }
  void run() {
    io_.restart();
    io_.poll();
  }
  void run_for(std::chrono::milliseconds span) {
    io_.restart();
    io_.run_for(span);
  }

 private:
  BudgetShares& shares_;
  asio::io_context io_;
  std::deque<std::optional<bool>> results_;
};

TEST(BudgetShares, KeepsAnEighthForTheOwnerAndGivesEachOtherCallerAQuarterOrOneLargestBody) {
  struct Case {
    std::size_t budget, limit, owner_room, share;
  };
  const Case cases[] = {
      {256 * MiB, 26 * MiB, 32 * MiB, 64 * MiB},
      {64 * MiB, 26 * MiB, 8 * MiB, 26 * MiB},  // a quarter would not hold one largest body
      {16 * MiB, 26 * MiB, 2 * MiB, 14 * MiB},  // nor fits one beside the owner's room: all of the rest
  };
  for (const auto& c : cases) {
    const auto p = BudgetShares::policy_for(c.budget, c.limit);
    EXPECT_EQ(p.budget, c.budget);
    EXPECT_EQ(p.owner_room, c.owner_room) << c.budget;
    EXPECT_EQ(p.share, c.share) << c.budget;
  }
}

// One caller with many bodies at once, as the lowest grant can open them: it holds its share and no more, another
// caller still finds room, and the owner finds room when the others have taken all they may.
TEST(BudgetShares, ACallerHoldsAtMostItsShareAndTheOwnerAlwaysFindsRoom) {
  BudgetShares shares({.budget = 100, .owner_room = 20, .share = 30});
  std::vector<Account> grant(10, caller("credential view"));
  std::size_t taken = 0;
  for (auto& a : grant) taken += shares.take_now(a, 10) == Answer::yes;
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(shares.used(), 30u);

  Account device = caller("credential device");
  Account other = caller("peer 10.0.0.7");
  Account third = caller("peer 10.0.0.8");
  EXPECT_EQ(shares.take_now(device, 30), Answer::yes);
  EXPECT_EQ(shares.take_now(other, 20), Answer::yes);
  // The others together may take all but the owner's room.
  EXPECT_EQ(shares.take_now(third, 1), Answer::busy);
  Account mine = owner();
  EXPECT_EQ(shares.take_now(mine, 20), Answer::yes);
  EXPECT_EQ(shares.used(), 100u);
  // More than a share, or than the room beside the owner's, could never be held by one caller.
  Account greedy = caller("peer 10.0.0.9");
  EXPECT_EQ(shares.take_now(greedy, 31), Answer::never);
  Account whole = owner();
  EXPECT_EQ(shares.take_now(whole, 101), Answer::never);

  for (auto& a : grant) shares.give_back(a);
  EXPECT_EQ(shares.take_now(third, 30), Answer::yes);
  shares.give_back(device);
  shares.give_back(other);
  shares.give_back(third);
  shares.give_back(mine);
  EXPECT_EQ(shares.used(), 0u);
}

// Room that comes back goes to the oldest waiter it fits: a smaller one behind it does not overtake it, nor does
// a body that cannot wait (taken at once), but the owner's bodies wait only behind the owner's, and a body past its
// own caller's share is refused at once rather than queued. The bodies holding room are counted from their first room,
// taken at once or after a wait, to its giving back.
TEST(BudgetShares, WaitersAreServedInTurn) {
  BudgetShares shares({.budget = 100, .owner_room = 10, .share = 60});
  Waits waits(shares);
  Account a = caller("peer a"), b = caller("peer b"), big = caller("peer c"), small = caller("peer d");
  ASSERT_EQ(shares.take_now(a, 50), Answer::yes);
  ASSERT_EQ(shares.take_now(b, 40), Answer::yes);
  auto& first = waits.wait(big, 30);
  auto& second = waits.wait(small, 5);
  EXPECT_FALSE(first);
  EXPECT_FALSE(second) << "a smaller waiter behind does not overtake";
  Account hurried = caller("peer e");
  EXPECT_EQ(shares.take_now(hurried, 5), Answer::busy);
  Account mine = owner();
  EXPECT_EQ(shares.take_now(mine, 10), Answer::yes) << "the owner takes its own room past the queue";
  EXPECT_EQ(shares.holding(), 3u) << "waiters hold nothing yet";

  Account again = caller("peer a");
  auto& capped = waits.wait(again, 20);  // peer a holds 50 of its 60
  EXPECT_EQ(capped, std::optional<bool>(false)) << "past its own share: refused at once, never queued";
  EXPECT_EQ(shares.waiting(), 2u);
  shares.give_back(b);
  waits.run();
  EXPECT_EQ(first, std::optional<bool>(true));
  EXPECT_EQ(second, std::optional<bool>(true));
  EXPECT_EQ(shares.holding(), 4u);
  for (Account* x : {&a, &big, &small, &mine}) shares.give_back(*x);
  EXPECT_EQ(shares.used(), 0u);
  EXPECT_EQ(shares.waiting(), 0u);
  EXPECT_EQ(shares.holding(), 0u);
}

// Eight bodies of unknown length that grow in doublings to 40 bytes, in a budget of 80: each holds part of the
// room and waits for more, and they could never all be served. The newest are refused at once, so that the oldest
// are served in turn, instead of all failing when their wait runs out.
TEST(BudgetShares, BodiesThatHoldRoomAndAllWaitAreServedOrRefusedInTurn) {
  for (bool owners : {true, false}) {
    SCOPED_TRACE(owners ? "the owner's" : "callers'");
    BudgetShares shares({.budget = 80, .owner_room = 0, .share = 80});
    Waits waits(shares);
    std::vector<Account> bodies;
    for (int i = 0; i < 8; ++i) bodies.push_back(owners ? owner() : caller("peer " + std::to_string(i)));
    for (auto& body : bodies) ASSERT_EQ(shares.take_now(body, 10), Answer::yes);
    std::vector<std::optional<bool>*> asked;
    for (auto& body : bodies) asked.push_back(&waits.wait(body, 10));
    std::vector<int> served, refused;
    for (int round = 0; round < 50 && served.size() + refused.size() < bodies.size(); ++round) {
      waits.run();
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        if (!asked[i] || !asked[i]->has_value()) continue;
        const bool granted = **asked[i];
        asked[i] = nullptr;
        if (granted && bodies[i].held < 40) {
          asked[i] = &waits.wait(bodies[i], bodies[i].held);
          continue;
        }
        // Its request ends: served once its body is in, else refused; either way its room comes back.
        (granted ? served : refused).push_back(static_cast<int>(i));
        shares.give_back(bodies[i]);
      }
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(shares.used(), 0u);
    EXPECT_EQ(shares.waiting(), 0u);
  }
}

// A body is refused at once only when waiting cannot help it. Room held by bodies that wait before it comes back
// once they are served, so a body held up only by older waiters (and by bodies that will end) waits its turn; room
// held by newer waiters would not come back first, so the newest of those is refused.
TEST(BudgetShares, OnlyRoomHeldByNewerWaitersCountsAsNeverComingBack) {
  struct Case {
    const char* name;
    std::size_t older_holds, older_more, newer_holds, newer_more;
    bool newer_refused_at_once;
  };
  const Case cases[] = {
      {"older waiters will end and give back", 10, 10, 60, 40, false},
      {"together they fit", 10, 10, 40, 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetShares shares({.budget = 100, .owner_room = 0, .share = 100});
    Waits waits(shares);
    Account older = caller("peer a"), newer = caller("peer b"), other = caller("peer c");
    ASSERT_EQ(shares.take_now(older, c.older_holds), Answer::yes);
    ASSERT_EQ(shares.take_now(newer, c.newer_holds), Answer::yes);
    ASSERT_EQ(shares.take_now(other, 100 - c.older_holds - c.newer_holds), Answer::yes);
    auto& first = waits.wait(older, c.older_more);
    auto& second = waits.wait(newer, c.newer_more);
    EXPECT_EQ(second.has_value(), c.newer_refused_at_once);
    // The body that does not wait ends; the older waiter is served, then ends too, and the newer one fits.
    shares.give_back(other);
    waits.run();
    EXPECT_EQ(first, std::optional<bool>(true));
    shares.give_back(older);
    waits.run();
    EXPECT_EQ(second, std::optional<bool>(true));
    shares.give_back(newer);
    EXPECT_EQ(shares.used(), 0u);
    EXPECT_EQ(shares.waiting(), 0u);
  }
}

// One caller with 20,000 bodies waiting at once while others hold the whole pool: each wait, give-back and wait's
// end costs work that grows with the log of the waiters, not with their number (the work the queue counts: each
// waiter looked at and each step down its tree); room that comes back goes to the oldest waiter; the caller's
// bodies past its share are refused at once.
TEST(BudgetShares, TwentyThousandWaitersOfOneCallerCostLogarithmicWorkEach) {
  constexpr std::size_t kWaiters = 20000;
  constexpr std::size_t kLeaving = 500;  // waits that end before their room comes
  BudgetShares shares({.budget = 2 * kWaiters, .owner_room = 0, .share = kWaiters});
  const std::uint64_t bound = 8 * std::bit_width(kWaiters) + 16;
  Waits waits(shares);
  std::deque<Account> holders;
  for (std::size_t i = 0; i < 2 * kWaiters; ++i) {
    holders.push_back(caller(i % 2 ? "peer h1" : "peer h0"));
    ASSERT_EQ(shares.take_now(holders.back(), 1), Answer::yes);
  }
  std::deque<Account> bodies;
  std::deque<asio::cancellation_signal> cancels(kWaiters);
  std::vector<std::optional<bool>*> asked;
  std::uint64_t most = 0;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    bodies.push_back(caller("credential device"));
    const auto before = shares.work();
    asked.push_back(&waits.wait(bodies.back(), 1, cancels[i]));
    most = std::max(most, shares.work() - before);
    ASSERT_FALSE(*asked.back()) << i;
  }
  EXPECT_LE(most, bound) << "a wait's work";
  EXPECT_EQ(shares.waiting(), kWaiters);

  // Past the caller's share, though the pool has waiters only: refused at once, and the queue is unchanged.
  Account past = caller("credential device");
  const auto before_past = shares.work();
  EXPECT_EQ(waits.wait(past, 1), std::optional<bool>(false));
  EXPECT_LE(shares.work() - before_past, bound);
  EXPECT_EQ(shares.take_now(past, 1), Answer::busy);
  EXPECT_EQ(shares.waiting(), kWaiters);

  // Waits that end (cancelled, as when they run out), from the middle of the queue, each leave it at log cost.
  most = 0;
  for (std::size_t i = kWaiters / 2; i < kWaiters / 2 + kLeaving; ++i) {
    const auto before = shares.work();
    cancels[i].emit(asio::cancellation_type::terminal);
    waits.run();
    most = std::max(most, shares.work() - before);
    ASSERT_EQ(*asked[i], std::optional<bool>(false)) << i;
  }
  EXPECT_LE(most, bound) << "a wait's end";
  EXPECT_EQ(shares.waiting(), kWaiters - kLeaving);

  // Each room given back goes to the oldest waiter, at log cost.
  most = 0;
  std::size_t next = 0;  // the oldest waiter still waiting
  for (std::size_t i = 0; i < kWaiters - kLeaving; ++i) {
    const auto before = shares.work();
    shares.give_back(holders[i]);
    most = std::max(most, shares.work() - before);
    waits.run();
    if (next == kWaiters / 2) next += kLeaving;
    ASSERT_EQ(*asked[next], std::optional<bool>(true)) << i;
    ++next;
    if (next < kWaiters) {
      ASSERT_FALSE(*asked[next == kWaiters / 2 ? next + kLeaving : next]) << i;
    }
  }
  EXPECT_LE(most, bound) << "a give-back's work";
  EXPECT_EQ(shares.waiting(), 0u);
  for (auto& a : holders) shares.give_back(a);
  for (auto& a : bodies) shares.give_back(a);
  EXPECT_EQ(shares.used(), 0u);
  EXPECT_EQ(shares.holding(), 0u);
}

// The queue against a plain one that walks every waiter for every question: random takes, waits, give-backs and
// waits' ends (some cancelled in the same turn as room comes back for them) by several callers, the owner among
// them, in budgets of several shapes. After each step both agree on every answer, on what each account holds and
// on who waits.
class PlainShares {
 public:
  explicit PlainShares(BudgetShares::Policy p) : p_(p) {}
  struct Body {
    bool owner = false;
    std::string key;
    std::size_t held = 0;
    std::uint64_t arrival = 0;
    std::size_t more = 0;                   // while it waits
    std::optional<bool>* answer = nullptr;  // while it waits: set when its wait ends
  };
  // A take (`wait`: in turn); the answer now, or nothing while it waits.
  std::optional<Answer> take(Body& b, std::size_t more, bool wait, std::optional<bool>* answer) {
    if (b.arrival == 0) b.arrival = ++arrivals_;
    const std::size_t most = b.owner ? p_.budget : std::min(p_.share, p_.budget - p_.owner_room);
    if (b.held + more > most) return Answer::never;
    if (!b.owner && held_by(b.key) + waits_for(b.key) + more > p_.share) return Answer::busy;
    std::size_t promised = 0;
    for (const Body* w : queue_) {
      if (w->arrival < b.arrival && (w->owner || !b.owner)) promised += w->more;
    }
    if (fits(b, more, promised)) {
      grant(b, more);
      return Answer::yes;
    }
    if (!wait) return Answer::busy;
    b.more = more;
    b.answer = answer;
    queue_.insert(std::upper_bound(queue_.begin(), queue_.end(), &b,
                                   [](const Body* x, const Body* y) { return x->arrival < y->arrival; }),
                  &b);
    settle();
    return std::nullopt;
  }
  void give_back(Body& b) {
    b.held = 0;
    settle();
  }
  void leave(Body& b) {
    if (std::erase(queue_, &b) == 0) return;
    *b.answer = false;
    b.answer = nullptr;
    settle();
  }
  std::size_t used() const { return sum([](const Body&) { return true; }); }
  const std::vector<Body*>& queue() const { return queue_; }
  void track(Body& b) { bodies_.push_back(&b); }

 private:
  std::size_t sum(auto which) const {
    std::size_t n = 0;
    for (const Body* b : bodies_) n += which(*b) ? b->held : 0;
    return n;
  }
  std::size_t held_by(const std::string& key) const {
    return sum([&](const Body& b) { return !b.owner && b.key == key; });
  }
  std::size_t waits_for(const std::string& key) const {
    std::size_t n = 0;
    for (const Body* w : queue_) n += !w->owner && w->key == key ? w->more : 0;
    return n;
  }
  bool fits(const Body& b, std::size_t more, std::size_t promised) const {
    if (used() + promised + more > p_.budget) return false;
    return b.owner || sum([](const Body& x) { return !x.owner; }) + promised + more <= p_.budget - p_.owner_room;
  }
  void grant(Body& b, std::size_t more) { b.held += more; }
  void end(Body* w, bool granted) {
    std::erase(queue_, w);
    if (granted) grant(*w, w->more);
    *w->answer = granted;
    w->answer = nullptr;
  }
  void settle() {
    for (;;) {
      std::size_t all = 0, owners = 0;
      for (Body* w : std::vector<Body*>(queue_)) {
        if (fits(*w, w->more, w->owner ? owners : all)) {
          end(w, true);
          continue;
        }
        all += w->more;
        owners += w->owner ? w->more : 0;
      }
      Body* refused = nullptr;
      for (std::size_t i = 0; i < queue_.size() && !refused; ++i) {
        std::size_t later_all = 0, later_others = 0;
        for (std::size_t j = i; j < queue_.size(); ++j) {
          later_all += queue_[j]->held;
          later_others += queue_[j]->owner ? 0 : queue_[j]->held;
        }
        const Body& w = *queue_[i];
        if (w.more + later_all <= p_.budget && (w.owner || w.more + later_others <= p_.budget - p_.owner_room)) {
          continue;
        }
        refused = queue_[i];
        for (std::size_t j = queue_.size(); j-- > i + 1;) {
          if (queue_[j]->held > 0 && (w.owner || !queue_[j]->owner)) {
            refused = queue_[j];
            break;
          }
        }
      }
      if (!refused) return;
      end(refused, false);
    }
  }

  BudgetShares::Policy p_;
  std::uint64_t arrivals_ = 0;
  std::vector<Body*> queue_;
  std::vector<Body*> bodies_;
};

TEST(BudgetShares, AgreesWithAQueueThatWalksEveryWaiter) {
  const BudgetShares::Policy policies[] = {
      {.budget = 100, .owner_room = 0, .share = 100},
      {.budget = 100, .owner_room = 20, .share = 40},
      {.budget = 60, .owner_room = 10, .share = 50},
      {.budget = 200, .owner_room = 25, .share = 50},
  };
  const char* const keys[] = {"", "peer a", "peer b", "credential device"};  // "": the owner
  for (const auto& policy : policies) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
      SCOPED_TRACE("budget " + std::to_string(policy.budget) + " owner room " + std::to_string(policy.owner_room) +
                   " share " + std::to_string(policy.share) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
      BudgetShares shares(policy);
      PlainShares plain(policy);
      Waits waits(shares);
      struct Slot {
        Account account;
        PlainShares::Body body;
        std::optional<bool>* real = nullptr;  // the wait's answer, while one is asked
        std::optional<bool> expected{};
        asio::cancellation_signal* cancel = nullptr;
      };
      std::deque<Slot> slots;
      std::deque<asio::cancellation_signal> cancels;
      for (std::size_t i = 0; i < 12; ++i) {
        const std::string key = keys[i % std::size(keys)];
        auto& s = slots.emplace_back(
            Slot{key.empty() ? owner() : caller(key), PlainShares::Body{.owner = key.empty(), .key = key}});
        plain.track(s.body);
      }
      const auto waiting = [](const Slot& s) { return s.real && !s.real->has_value(); };
      for (int step = 0; step < 400; ++step) {
        Slot& s = slots[pick(slots.size())];
        const std::size_t more = 1 + pick(policy.budget / 2);
        const std::size_t what = pick(10);
        std::string said = "step " + std::to_string(step) + ": ";
        if (waiting(s)) {
          said += "its wait is cancelled";
          plain.leave(s.body);
          s.cancel->emit(asio::cancellation_type::terminal);
        } else if (what < 3) {
          said += "gives back " + std::to_string(s.account.held);
          plain.give_back(s.body);
          shares.give_back(s.account);
          // Sometimes a waiter's wait is cancelled in the same turn as that room is offered to it.
          if (what == 0) {
            for (auto& o : slots) {
              if (waiting(o)) {
                said += ", then a wait is cancelled";
                plain.leave(o.body);  // nothing, if it was served
                o.cancel->emit(asio::cancellation_type::terminal);
                break;
              }
            }
          }
        } else if (what < 5) {
          said += "takes " + std::to_string(more) + " at once";
          const auto expected = plain.take(s.body, more, false, nullptr);
          ASSERT_EQ(shares.take_now(s.account, more), *expected) << said;
        } else {
          said += "waits for " + std::to_string(more);
          s.real = nullptr;
          s.expected.reset();
          const auto now = plain.take(s.body, more, true, &s.expected);
          if (now) s.expected = *now == Answer::yes;
          s.cancel = &cancels.emplace_back();
          s.real = &waits.wait(s.account, more, *s.cancel);
        }
        waits.run();
        SCOPED_TRACE(said);
        std::size_t queued = 0;
        for (std::size_t i = 0; i < slots.size(); ++i) {
          const Slot& o = slots[i];
          ASSERT_EQ(o.account.held, o.body.held) << "account " << i;
          if (!o.real) continue;
          ASSERT_EQ(*o.real, o.expected) << "the answer of account " << i;
          queued += !o.real->has_value();
        }
        ASSERT_EQ(shares.used(), plain.used());
        ASSERT_EQ(shares.waiting(), plain.queue().size());
        ASSERT_EQ(queued, plain.queue().size());
      }
      for (auto& s : slots) {
        if (waiting(s)) s.cancel->emit(asio::cancellation_type::terminal);
      }
      waits.run();
      for (auto& s : slots) shares.give_back(s.account);
      EXPECT_EQ(shares.used(), 0u);
      EXPECT_EQ(shares.waiting(), 0u);
      EXPECT_EQ(shares.holding(), 0u);
    }
  }
}

// A waiter whose coroutine is destroyed without being resumed (its loop torn down while it waits) leaves the queue
// with its frame: the room that comes back later is not offered to an account that is gone.
TEST(BudgetShares, AWaiterDestroyedWithItsLoopLeavesTheQueue) {
  BudgetShares shares({.budget = 100, .owner_room = 0, .share = 100});
  Account held = caller("peer a");
  ASSERT_EQ(shares.take_now(held, 90), Answer::yes);
  {
    auto gone = std::make_unique<Account>(caller("peer b"));
    asio::io_context io;
    asio::co_spawn(io, shares.take_in_turn(*gone, 50, std::chrono::steady_clock::now() + 20s),
                   [](std::exception_ptr, bool) {});
    io.poll();
    ASSERT_EQ(shares.waiting(), 1u);
    gone.reset();
  }
  EXPECT_EQ(shares.waiting(), 0u);
  shares.give_back(held);
  EXPECT_EQ(shares.used(), 0u);
}

// A waiter whose time runs out leaves the queue, and the room it was kept is free for those behind it.
TEST(BudgetShares, AWaitThatRunsOutLeavesTheQueue) {
  BudgetShares shares({.budget = 100, .owner_room = 0, .share = 100});
  Waits waits(shares);
  Account held = caller("peer a"), large = caller("peer b"), small = caller("peer c");
  ASSERT_EQ(shares.take_now(held, 70), Answer::yes);
  auto& gives_up = waits.wait(large, 50, 20ms);
  auto& behind = waits.wait(small, 20);
  EXPECT_FALSE(behind);
  waits.run_for(200ms);
  EXPECT_EQ(gives_up, std::optional<bool>(false));
  EXPECT_EQ(behind, std::optional<bool>(true));
  EXPECT_EQ(shares.waiting(), 0u);
  shares.give_back(held);
  shares.give_back(small);
  EXPECT_EQ(shares.used(), 0u);
}

}  // namespace
}  // namespace tavrel::adapters::http
