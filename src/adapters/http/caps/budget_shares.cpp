#include "adapters/http/caps/budget_shares.hpp"

#include <algorithm>
#include <optional>
#include <string>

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
};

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
  return queue_.size();
}

std::size_t BudgetShares::holding() const {
  std::lock_guard lock(mu_);
  return holding_;
}

BudgetShares::Block BudgetShares::blocked(const Account& account, std::size_t more, std::size_t promised) const {
  if (used_ + promised + more > policy_.budget) return Block::pool;
  if (account.caller.owner) return Block::none;
  auto held = by_caller_.find(account.caller.key);
  if ((held == by_caller_.end() ? 0 : held->second) + more > policy_.share) return Block::share;
  return others_used_ + promised + more > policy_.budget - policy_.owner_room ? Block::pool : Block::none;
}

bool BudgetShares::never_fits(const Account& account, std::size_t more) const {
  const std::size_t most =
      account.caller.owner ? policy_.budget : std::min(policy_.share, policy_.budget - policy_.owner_room);
  return account.held + more > most;
}

std::size_t BudgetShares::promised(const Account& account) const {
  // Walked as settle walks the queue: each waiter the pool holds up keeps its room from those that came after it.
  const bool owner_only = account.caller.owner;
  std::size_t all = 0;
  std::size_t owners = 0;
  for (const auto& w : queue_) {
    if (w->account->arrival >= account.arrival) break;
    const bool owner = w->account->caller.owner;
    if (blocked(*w->account, w->more, owner ? owners : all) != Block::pool) continue;
    all += w->more;
    if (owner) owners += w->more;
  }
  return owner_only ? owners : all;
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
    if (blocked(account, more, promised(account)) != Block::none) return Answer::busy;
    grant(account, more);
    holding = holding_;
  }
  if (first) log_first_room(holding);
  return Answer::yes;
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

std::shared_ptr<BudgetShares::Waiter> BudgetShares::stuck() const {
  // What the waiters from each one on (itself and every later one) hold: the older ones are served before it and
  // then give their room back, the later ones give nothing back before it is served. Summed from the newest on,
  // so that the walk costs one step per waiter.
  struct Later {
    std::size_t all = 0, others = 0, caller = 0;
  };
  std::vector<Later> later(queue_.size());
  {
    Later sum;
    std::unordered_map<std::string_view, std::size_t> by_caller;
    for (std::size_t i = queue_.size(); i-- > 0;) {
      const Account& a = *queue_[i]->account;
      sum.all += a.held;
      later[i] = sum;
      if (a.caller.owner) continue;
      sum.others += a.held;
      later[i].others = sum.others;
      later[i].caller = by_caller[a.caller.key] += a.held;
    }
  }
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    const auto& w = queue_[i];
    const Account& a = *w->account;
    // The room that can still come back for it is all but what it and the waiters after it hold.
    const bool pool_helps = later[i].all + w->more <= policy_.budget &&
                            (a.caller.owner || later[i].others + w->more <= policy_.budget - policy_.owner_room);
    const bool share_helps = a.caller.owner || later[i].caller + w->more <= policy_.share;
    if (pool_helps && share_helps) continue;
    // The newest later waiter whose room would help, of no higher rank (the owner's bodies give way to nobody
    // else's); else this one, which waits in vain.
    for (auto it = queue_.rbegin(); it != queue_.rend() && *it != w; ++it) {
      const Account& v = *(*it)->account;
      if (v.held == 0) continue;
      if (!share_helps && (v.caller.owner || v.caller.key != a.caller.key)) continue;
      if (!a.caller.owner && v.caller.owner) continue;
      return *it;
    }
    return w;
  }
  return nullptr;
}

void BudgetShares::settle(std::vector<std::shared_ptr<Waiter>>& wake) {
  for (;;) {
    std::size_t all = 0;
    std::size_t owners = 0;
    for (auto it = queue_.begin(); it != queue_.end();) {
      auto& w = *it;
      const bool owner = w->account->caller.owner;
      const Block b = blocked(*w->account, w->more, owner ? owners : all);
      if (b == Block::none) {
        grant(*w->account, w->more);
        w->state = Waiter::State::granted;
        wake.push_back(w);
        it = queue_.erase(it);
        continue;
      }
      if (b == Block::pool) {
        all += w->more;
        if (owner) owners += w->more;
      }
      ++it;
    }
    auto refused = stuck();
    if (!refused) return;
    refused->state = Waiter::State::refused;
    wake.push_back(refused);
    std::erase(queue_, refused);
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
    if (blocked(account, more, promised(account)) == Block::none) {
      grant(account, more);
      granted_now = holding_;
    } else {
      const auto place = std::upper_bound(queue_.begin(), queue_.end(), account.arrival,
                                          [](std::uint64_t arrival, const std::shared_ptr<Waiter>& v) {
                                            return arrival < v->account->arrival;
                                          });
      queue_.insert(place, w);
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
    if (std::erase(queue_, w) > 0) settle(wake);
  }
  wake_all(wake);
  return false;
}

}  // namespace tavrel::adapters::http
