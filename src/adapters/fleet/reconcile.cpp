#include "adapters/fleet/reconcile.hpp"

#include <algorithm>
#include <utility>

#include "adapters/fleet/delivery.hpp"
#include "domain/fleet/desired.hpp"
#include "domain/fleet/select.hpp"
#include "support/async/time_limit.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::fleet {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::fleet::reconcile";

bool takes_part(const HubState& state, const std::string& node, std::int64_t now_ms) {
  auto record = state.nodes.find(node);
  if (record == state.nodes.end()) return false;
  const domain::fleet::LiveNode& live = record->second;
  if (!live.beat_fresh(now_ms) || !live.held.empty() || !state.lines.contains(node)) return false;
  return std::find(live.taints.begin(), live.taints.end(), "unreachable") == live.taints.end();
}

bool still_wanted(const HubState& state, const ReconcileWork& item) {
  auto desired = state.fleet.desired.find(item.node);
  return desired != state.fleet.desired.end() && domain::fleet::wants(desired->second, item.key, item.want);
}

}  // namespace

std::vector<ReconcileWork> reconcile_work(const HubState& state, std::int64_t now_ms) {
  std::vector<ReconcileWork> work;
  for (const auto& [node, desired] : state.fleet.desired) {
    if (!takes_part(state, node, now_ms)) continue;
    for (auto& entry : domain::fleet::drift(desired, state.nodes.find(node)->second.attrs)) {
      auto retry = state.reconcile_retry.find(std::pair(node, entry.key));
      if (retry != state.reconcile_retry.end() && now_ms < retry->second.next_ms) continue;
      work.push_back(ReconcileWork{node, std::move(entry.key), std::move(entry.want)});
    }
  }
  return work;
}

boost::asio::awaitable<void> Reconciler::pass() const {
  std::vector<ReconcileWork> work;
  {
    const std::int64_t now = clock->now_ms();
    auto state = hub->lock_state();
    work = reconcile_work(*state, now);
  }
  for (auto& item : work) {
    // The desired state may have changed since the list was made (a call can take its full limit): a value no
    // longer wanted is not sent.
    if (!still_wanted(*hub->lock_state(), item)) continue;
    json::Value args = json::Value::object({{"attr", item.key}, {"value", item.want}});
    const json::Value what = domain::fleet::audit_summary(args);
    CallOutcome outcome =
        co_await call_node(*hub, item.node, domain::fleet_access::Verb::write, std::move(args), call_limit);
    const bool ok = outcome.kind == CallOutcome::Kind::answer && outcome.answer.get("ok") == json::Value(true);
    {
      auto state = hub->lock_state();
      auto key = std::pair(item.node, item.key);
      if (ok) {
        state->reconcile_retry.erase(key);
        if (auto record = state->nodes.find(item.node); record != state->nodes.end())
          domain::fleet::set_own_attr(record->second, item.key, item.want);
      } else if (still_wanted(*state, item)) {
        // A try of a value that is no longer the one wanted leaves the new one's back-off alone.
        auto previous = state->reconcile_retry.find(key);
        state->reconcile_retry[key] = domain::fleet::failed_again(
            previous == state->reconcile_retry.end() ? nullptr : &previous->second, clock->now_ms());
      }
    }
    const json::Value& rtt = outcome.answer.get("rtt_ms");
    json::Value entry = json::Value::object({{"ms", outcome.kind == CallOutcome::Kind::answer && rtt.is_number() ? rtt : json::Value(nullptr)},
                                             {"node", item.node},
                                             {"ok", ok},
                                             {"status", outcome.word()},
                                             {"ts", static_cast<long long>(clock->now_ms())},
                                             {"verb", "reconcile"},
                                             {"what", what},
                                             {"who", "reconcile"}});
    if (audit) co_await append_audit(audit, entry);
    hub->publish("reconcile", std::move(entry));
    if (outcome.kind == CallOutcome::Kind::dropped || outcome.kind == CallOutcome::Kind::late)
      log::warn(kTarget, "fleet: 맞추기 실패", {{"node", item.node}, {"attr", item.key}});
  }
}

boost::asio::awaitable<void> Reconciler::loop(std::chrono::milliseconds interval) const {
  for (;;) {
    auto woken = co_await async::within_ms(*clock, interval.count(), hub->wait_reconcile_signal());
    // The wake-up channel closes only with the hub.
    if (woken && !*woken) co_return;
    co_await pass();
  }
}

async::Task spawn_reconcile(const boost::asio::any_io_executor& executor, Reconciler reconciler,
                            std::chrono::milliseconds interval) {
  return async::Task::spawn(
      executor, [reconciler = std::move(reconciler), interval] { return reconciler.loop(interval); },
      "fleet reconcile loop");
}

}  // namespace tavrel::adapters::fleet
