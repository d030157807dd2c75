#pragma once
// The body budget shared out among its callers. Every request body (HTTP/1.1 and HTTP/2) holds room in one budget
// while it is read and held; the room is shared out so that no caller can keep the owner out:
// - the owner (Service::body_caller says who that is; nobody unless it says so) may take any room, and `owner_room` of the budget is room
//   nobody else may take, so the owner's ordinary sends always find some;
// - every other caller (its credential, else its address) holds at most `share` at once;
// - a body that must wait for room (HTTP/1.1) waits in turn, by when it first took room: room that comes back goes
//   to the oldest waiter it fits, and a waiter's room is kept for it against those behind it (the owner's bodies
//   only wait behind the owner's). A caller's waiters count against its share as what it holds does: a body that
//   its caller's share cannot hold beside what that caller holds and waits for is refused at once, never queued.
//   When waiting cannot help, because the room in the way is held by bodies that wait themselves and came after it
//   (each holds part of what it needs and none can finish; what the bodies waiting before it hold comes back once
//   they are served), the newest of those is refused at once, so that the bodies are served or refused in turn
//   instead of all failing together at the end of their wait.
// Shared by every connection loop: one lock, held for a few statements. The queue is kept as a balanced tree by
// turn with the sums each question needs, so that a take, a give-back or a wait's end costs steps that grow with
// the log of the waiters (and one more for each waiter it serves or refuses), however many wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrel::adapters::http {

// Who a body's room in the body budget is counted for. One made without a key is a caller nobody named: every
// body counted so shares one caller's share, and none reaches the room kept for the owner, so that a body path that
// never says whose body it reads fails closed.
struct BodyCaller {
  std::string key;     // the caller as the budget tells callers apart (its credential, else its address)
  bool owner = false;  // the hub's owner: no share, and the room kept for it
  bool operator==(const BodyCaller&) const = default;

  // The hub's owner, as the owner's credential (or a hub that tells no callers apart) says.
  static BodyCaller the_owner() { return BodyCaller{{}, true}; }
};

class BudgetShares {
 public:
  struct Policy {
    std::size_t budget = 0;      // bytes, all bodies together
    std::size_t owner_room = 0;  // of those, the room only the owner may take
    std::size_t share = 0;       // the most one caller other than the owner holds at once
  };
  // The shares of a budget: an eighth kept for the owner; a quarter for each other caller, but at least one body
  // of `body_limit` when the room beside the owner's holds one.
  static Policy policy_for(std::size_t budget, std::size_t body_limit);

  explicit BudgetShares(Policy policy);
  ~BudgetShares();
  BudgetShares(const BudgetShares&) = delete;
  BudgetShares& operator=(const BudgetShares&) = delete;

  // The room one request holds, and for whom; given back with give_back.
  struct Account {
    BodyCaller caller;
    std::size_t held = 0;
    std::uint64_t arrival = 0;  // its place in turn, given at its first take (0: none yet)
  };

  enum class Answer {
    yes,
    busy,   // no room now (others hold it, or wait for it first)
    never,  // more than this account could ever hold
  };
  // `more` bytes for the account at once, when they fit beside what the others hold and the room kept for those
  // that wait.
  Answer take_now(Account& account, std::size_t more);
  // The same, waiting in turn until `until` when there is no room now; false when the room never came, or waiting
  // could not help. Resumes on the caller's executor; a cancelled wait ends as one that ran out.
  boost::asio::awaitable<bool> take_in_turn(Account& account, std::size_t more,
                                            std::chrono::steady_clock::time_point until);
  // Whether a first take of `more` for the caller would be refused at once for its share (what the caller holds
  // and waits for leaves it no room): a look before costlier checks of a request; the take itself decides.
  bool past_share(const BodyCaller& caller, std::size_t more) const;
  // Gives back all the account holds; room that comes back goes to those that wait, in turn.
  void give_back(Account& account);

  const Policy& policy() const { return policy_; }
  std::size_t used() const;
  std::size_t waiting() const;
  // The queue's work so far: each waiter a settling looks at, and each step down the queue's tree. Read by tests,
  // which bound it per take, give-back and wait's end.
  std::uint64_t work() const;
  // The bodies holding room now. Each that takes its first room says so in a debug line ("요청 본문이 예산의
  // 자리를 잡았다", with this count as `bodies`), so that a test can see its bodies hold room at once.
  std::size_t holding() const;

 private:
  struct Waiter;
  struct Queue;
  // Whether `more` for the account fits the pool now, with `promised` kept for waiters ahead of it.
  bool fits(const Account& account, std::size_t more, std::size_t promised) const;
  // Whether the caller's share holds `more` beside what the caller holds and waits for.
  bool within_share(const BodyCaller& caller, std::size_t more) const;
  bool never_fits(const Account& account, std::size_t more) const;
  // The room kept for the waiters that came before the account (for the owner's account, only the owner's).
  std::size_t promised(const Account& account) const;
  void grant(Account& account, std::size_t more);
  // Grants what fits in turn and refuses what waiting cannot help; the waiters to wake, under the lock.
  void settle(std::vector<std::shared_ptr<Waiter>>& wake);
  void enqueue(const std::shared_ptr<Waiter>& w);
  void dequeue(const std::shared_ptr<Waiter>& w);
  static void wake_all(std::vector<std::shared_ptr<Waiter>>& wake);
  // Ends a wait: a waiter that still waits leaves the queue without room (its wait ran out, was cancelled, or its
  // frame went). Whether it was granted its room.
  bool leave(const std::shared_ptr<Waiter>& w);

  const Policy policy_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::size_t others_used_ = 0;  // of that, held for callers other than the owner
  std::size_t holding_ = 0;      // accounts that hold room
  std::unordered_map<std::string, std::size_t> by_caller_;  // room held per caller other than the owner
  std::unordered_map<std::string, std::size_t> waits_for_;  // room waited for per caller other than the owner
  std::unique_ptr<Queue> queue_;
  std::uint64_t arrivals_ = 0;
  mutable std::uint64_t work_ = 0;
};

}  // namespace tavrel::adapters::http
