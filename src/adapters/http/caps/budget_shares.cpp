#include "adapters/http/caps/budget_shares.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/core/log.hpp"

namespace tavrel::adapters::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http::budget_shares";

// Said outside the lock, with the count the take left.
void log_first_room(std::size_t holding) {
  log::debug(kTarget, "요청 본문이 예산의 자리를 잡았다", {{"bodies", std::to_string(holding)}});
}

}  // namespace

struct BudgetShares::Waiter {
  Waiter(asio::any_io_executor ex, Account& a, std::size_t m) : executor(ex), timer(ex), account(&a), more(m) {}
  enum class State { waiting, granted, refused };
  asio::any_io_executor executor;
  asio::steady_timer timer;  // its wait ends at the deadline, or when it is woken; touched on `executor` only
  Account* account;
  std::size_t more;
  State state = State::waiting;  // under the lock
  // Of its account as it was queued, for the way out: the account may be gone by then (its frame torn down).
  std::uint64_t arrival = 0;
  BodyCaller caller;
};

namespace {

// What a part of the queue waits for and holds. The room a waiter can still see come back is all but what it and
// every later waiter hold (the older ones are served before it and then give theirs back), so `worst_*` is the
// most, over the part's waiters, of what one waits for and what it and every later waiter of the part hold: the
// whole queue's says at once whether any waiter waits in vain.
struct Sums {
  std::size_t more_all = 0, more_owner = 0;   // waited for: by all, by the owner's
  std::size_t held_all = 0, held_others = 0;  // held: by all, by callers other than the owner
  std::size_t worst_all = 0;                  // over every waiter (0: none)
  std::size_t worst_others = 0;               // over the waiters other than the owner's, counting what those hold
};

}  // namespace

struct BudgetShares::Queue {
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    bool owner = false;
    std::size_t held = 0;  // what its account holds while it waits (nothing else takes for it meanwhile)
    std::size_t more = 0;
  };

  // Keeps each node's Sums for its subtree.
  template <class NodeCItr, class NodeItr, class CmpFn, class Alloc>
  struct Update {
    using metadata_type = Sums;
    void operator()(NodeItr it, NodeCItr end) const {
      static const Sums none;
      const NodeItr l = it.get_l_child();
      const NodeItr r = it.get_r_child();
      const Sums& L = l == end ? none : l.get_metadata();
      const Sums& R = r == end ? none : r.get_metadata();
      const Entry& x = (*it)->second;
      const std::size_t x_others = x.owner ? 0 : x.held;
      Sums s;
      s.more_all = L.more_all + x.more + R.more_all;
      s.more_owner = L.more_owner + (x.owner ? x.more : 0) + R.more_owner;
      s.held_all = L.held_all + x.held + R.held_all;
      s.held_others = L.held_others + x_others + R.held_others;
      s.worst_all = std::max(R.worst_all, x.held + x.more + R.held_all);
      if (L.worst_all > 0) s.worst_all = std::max(s.worst_all, L.worst_all + x.held + R.held_all);
      s.worst_others = R.worst_others;
      if (!x.owner) s.worst_others = std::max(s.worst_others, x.held + x.more + R.held_others);
      if (L.worst_others > 0) s.worst_others = std::max(s.worst_others, L.worst_others + x_others + R.held_others);
      const_cast<Sums&>(it.get_metadata()) = s;
    }
    virtual ~Update() = default;
  };
  using Tree = __gnu_pbds::tree<std::uint64_t, Entry, std::less<std::uint64_t>, __gnu_pbds::rb_tree_tag, Update>;

  Tree tree;  // every waiter, by arrival
  std::map<std::uint64_t, std::shared_ptr<Waiter>> owners, others;  // the same, the owner's and the others'
  std::set<std::uint64_t> holders, others_holders;  // waiters that hold room: all, and those not the owner's

  // What the waiters that came before `arrival` wait for (only the owner's, for the owner).
  std::size_t before(std::uint64_t arrival, bool owner_only, std::uint64_t& work) const {
    std::size_t sum = 0;
    const auto end = tree.node_end();
    for (auto it = tree.node_begin(); it != end;) {
      ++work;
      const auto& [key, x] = **it;
      if (key >= arrival) {
        it = it.get_l_child();
        continue;
      }
      const auto l = it.get_l_child();
      if (l != end) sum += owner_only ? l.get_metadata().more_owner : l.get_metadata().more_all;
      if (x.owner || !owner_only) sum += x.more;
      it = it.get_r_child();
    }
    return sum;
  }

  // The oldest waiter for which waiting cannot help: what it waits for beside what it and every later waiter hold
  // is more than the pool (for callers other than the owner, than the room beside the owner's) could ever give it.
  std::optional<std::uint64_t> oldest_in_vain(const Policy& p, std::uint64_t& work) const {
    const std::size_t lim_all = p.budget;
    const std::size_t lim_others = p.budget - p.owner_room;
    const auto end = tree.node_end();
    auto it = tree.node_begin();
    ++work;
    if (it == end) return std::nullopt;
    if (it.get_metadata().worst_all <= lim_all && it.get_metadata().worst_others <= lim_others) return std::nullopt;
    std::size_t after_all = 0, after_others = 0;  // held by the waiters after the subtree looked at
    while (it != end) {
      ++work;
      const auto& [key, x] = **it;
      const auto l = it.get_l_child();
      const auto r = it.get_r_child();
      const std::size_t r_all = r == end ? 0 : r.get_metadata().held_all;
      const std::size_t r_others = r == end ? 0 : r.get_metadata().held_others;
      const std::size_t here_all = after_all + x.held + r_all;
      const std::size_t here_others = after_others + (x.owner ? 0 : x.held) + r_others;
      if (l != end) {
        const Sums& L = l.get_metadata();
        if (L.worst_all + here_all > lim_all || (L.worst_others > 0 && L.worst_others + here_others > lim_others)) {
          after_all = here_all;
          after_others = here_others;
          it = l;
          continue;
        }
      }
      if (x.more + here_all > lim_all || (!x.owner && x.more + here_others > lim_others)) return key;
      it = r;
    }
    return std::nullopt;  // not reached: the sums said one waits in vain
  }
};

BudgetShares::BudgetShares(Policy policy) : policy_(policy), queue_(std::make_unique<Queue>()) {}
BudgetShares::~BudgetShares() = default;

BudgetShares::Policy BudgetShares::policy_for(std::size_t budget, std::size_t body_limit) {
  Policy p;
  p.budget = budget;
  p.owner_room = budget / 8;
  p.share = std::max(budget / 4, std::min(body_limit, budget - p.owner_room));
  return p;
}

std::size_t BudgetShares::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t BudgetShares::waiting() const {
  std::lock_guard lock(mu_);
  return queue_->tree.size();
}

std::size_t BudgetShares::holding() const {
  std::lock_guard lock(mu_);
  return holding_;
}

std::uint64_t BudgetShares::work() const {
  std::lock_guard lock(mu_);
  return work_;
}

bool BudgetShares::fits(const Account& account, std::size_t more, std::size_t promised) const {
  if (used_ + promised + more > policy_.budget) return false;
  return account.caller.owner || others_used_ + promised + more <= policy_.budget - policy_.owner_room;
}

bool BudgetShares::within_share(const BodyCaller& caller, std::size_t more) const {
  if (caller.owner) return true;
  const auto held = by_caller_.find(caller.key);
  const auto waits = waits_for_.find(caller.key);
  return (held == by_caller_.end() ? 0 : held->second) + (waits == waits_for_.end() ? 0 : waits->second) + more <=
         policy_.share;
}

bool BudgetShares::never_fits(const Account& account, std::size_t more) const {
  const std::size_t most =
      account.caller.owner ? policy_.budget : std::min(policy_.share, policy_.budget - policy_.owner_room);
  return account.held + more > most;
}

std::size_t BudgetShares::promised(const Account& account) const {
  // Settled, every waiter is held up by the pool: each keeps its room from those that came after it.
  return queue_->before(account.arrival, account.caller.owner, work_);
}

void BudgetShares::grant(Account& account, std::size_t more) {
  if (account.held == 0) ++holding_;
  used_ += more;
  account.held += more;
  if (account.caller.owner) return;
  others_used_ += more;
  by_caller_[account.caller.key] += more;
}

BudgetShares::Answer BudgetShares::take_now(Account& account, std::size_t more) {
  if (more == 0) return Answer::yes;
  const bool first = account.held == 0;
  std::size_t holding = 0;
  {
    std::lock_guard lock(mu_);
    if (account.arrival == 0) account.arrival = ++arrivals_;
    if (never_fits(account, more)) return Answer::never;
    if (!within_share(account.caller, more) || !fits(account, more, promised(account))) return Answer::busy;
    grant(account, more);
    holding = holding_;
  }
  if (first) log_first_room(holding);
  return Answer::yes;
}

bool BudgetShares::past_share(const BodyCaller& caller, std::size_t more) const {
  std::lock_guard lock(mu_);
  return !within_share(caller, more);
}

void BudgetShares::give_back(Account& account) {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    if (account.held == 0) return;
    --holding_;
    used_ -= account.held;
    if (!account.caller.owner) {
      others_used_ -= account.held;
      auto it = by_caller_.find(account.caller.key);
      if (it != by_caller_.end() && (it->second -= account.held) == 0) by_caller_.erase(it);
    }
    account.held = 0;
    settle(wake);
  }
  wake_all(wake);
}

void BudgetShares::enqueue(const std::shared_ptr<Waiter>& w) {
  Queue& q = *queue_;
  const Account& a = *w->account;
  w->arrival = a.arrival;
  w->caller = a.caller;
  const bool owner = a.caller.owner;
  q.tree.insert({a.arrival, Queue::Entry{w, owner, a.held, w->more}});
  (owner ? q.owners : q.others).emplace(a.arrival, w);
  if (a.held > 0) {
    q.holders.insert(a.arrival);
    if (!owner) q.others_holders.insert(a.arrival);
  }
  if (!owner) waits_for_[a.caller.key] += w->more;
}

void BudgetShares::dequeue(const std::shared_ptr<Waiter>& w) {
  Queue& q = *queue_;
  if (q.tree.erase(w->arrival) == 0) return;
  const bool owner = w->caller.owner;
  (owner ? q.owners : q.others).erase(w->arrival);
  q.holders.erase(w->arrival);
  q.others_holders.erase(w->arrival);
  if (owner) return;
  auto it = waits_for_.find(w->caller.key);
  if (it != waits_for_.end() && (it->second -= w->more) == 0) waits_for_.erase(it);
}

void BudgetShares::settle(std::vector<std::shared_ptr<Waiter>>& wake) {
  Queue& q = *queue_;
  for (;;) {
    // Served in turn, from the oldest on. The first of the owner's waiters the pool holds up holds up every later
    // one of the owner's and, keeping its room, every later waiter of the others; the first of the others' holds up
    // every later one of the others (what the two wait for passes the same room). So only the oldest waiter of
    // each kind need be looked at, and each look serves one or ends its kind's turn.
    bool owners_open = true, others_open = true;
    std::optional<std::uint64_t> owner_held_up;
    for (;;) {
      const std::shared_ptr<Waiter>* o = owners_open && !q.owners.empty() ? &q.owners.begin()->second : nullptr;
      const std::shared_ptr<Waiter>* n = others_open && !q.others.empty() ? &q.others.begin()->second : nullptr;
      if (n && owner_held_up && (*n)->arrival > *owner_held_up) {
        others_open = false;
        n = nullptr;
      }
      if (!o && !n) break;
      ++work_;
      const bool owners_turn = o && (!n || (*o)->arrival < (*n)->arrival);
      const std::shared_ptr<Waiter> w = owners_turn ? *o : *n;
      if (!fits(*w->account, w->more, 0)) {
        if (owners_turn) {
          owners_open = false;
          owner_held_up = w->arrival;
        } else {
          others_open = false;
        }
        continue;
      }
      dequeue(w);
      grant(*w->account, w->more);
      w->state = Waiter::State::granted;
      wake.push_back(w);
    }
    // A waiter that waits in vain: the newest later waiter whose room would help, of no higher rank (the owner's
    // bodies give way to nobody else's), is refused; else the waiter itself.
    const auto in_vain = q.oldest_in_vain(policy_, work_);
    if (!in_vain) return;
    const auto& entry = q.tree.find(*in_vain)->second;
    const auto& holders = entry.owner ? q.holders : q.others_holders;
    const std::uint64_t newest = !holders.empty() && *holders.rbegin() > *in_vain ? *holders.rbegin() : *in_vain;
    const std::shared_ptr<Waiter> refused = q.tree.find(newest)->second.waiter;
    dequeue(refused);
    refused->state = Waiter::State::refused;
    wake.push_back(refused);
  }
}

void BudgetShares::wake_all(std::vector<std::shared_ptr<Waiter>>& wake) {
  for (auto& w : wake) asio::post(w->executor, [w] { w->timer.cancel(); });
}

asio::awaitable<bool> BudgetShares::take_in_turn(Account& account, std::size_t more,
                                                 std::chrono::steady_clock::time_point until) {
  if (more == 0) co_return true;
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, account, more);
  std::vector<std::shared_ptr<Waiter>> wake;
  // A frame destroyed while it waits (its loop torn down without resuming it) takes its waiter out of the queue,
  // so that nothing is granted to an account that is gone.
  struct Leave {
    BudgetShares& shares;
    const std::shared_ptr<Waiter>& w;
    ~Leave() { (void)shares.leave(w); }
  } on_leave{*this, w};
  const bool first = account.held == 0;
  std::optional<std::size_t> granted_now;  // the bodies holding room, when it fitted at once
  {
    std::lock_guard lock(mu_);
    if (account.arrival == 0) account.arrival = ++arrivals_;
    if (never_fits(account, more)) co_return false;
    // Past its caller's share: refused at once, never queued.
    if (!within_share(account.caller, more)) co_return false;
    if (fits(account, more, promised(account))) {
      grant(account, more);
      granted_now = holding_;
    } else {
      enqueue(w);
      settle(wake);
    }
  }
  if (granted_now) {
    if (first) log_first_room(*granted_now);
    co_return true;
  }
  wake_all(wake);
  w->timer.expires_at(until);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (w->state != Waiter::State::waiting) break;
    }
    auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec || std::chrono::steady_clock::now() >= until) break;
    if (ec == asio::error::operation_aborted) {
      // Woken, or the caller was cancelled: the state says which.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) break;
    }
  }
  const bool granted = leave(w);
  if (granted && first) log_first_room(holding());
  co_return granted;
}

bool BudgetShares::leave(const std::shared_ptr<Waiter>& w) {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lock(mu_);
    if (w->state != Waiter::State::waiting) return w->state == Waiter::State::granted;
    w->state = Waiter::State::refused;
    // The room kept for it is free for those behind it.
    dequeue(w);
    settle(wake);
  }
  wake_all(wake);
  return false;
}

}  // namespace tavrel::adapters::http
