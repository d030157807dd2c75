#include "adapters/fleet/hub_ports.hpp"

#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/delivery.hpp"
#include "adapters/fleet/hub.hpp"
#include "support/async/blocking.hpp"

namespace tavrel::adapters::fleet {
namespace {

namespace af = app::fleet;

class HubTables final : public af::FleetTables {
 public:
  explicit HubTables(FleetHub& hub) : state_(hub.lock_state()) {}

  domain::fleet::Nodes& nodes() override { return state_->nodes; }
  domain::fleet::Claims& claims() override { return state_->claims; }
  domain::fleet::TurnQueues& turn_queues() override { return state_->turn_queues; }
  const std::map<std::string, domain::fleet_access::Grant>& grants() const override { return state_->fleet.grants; }
  bool seen_node(std::string_view node) const override { return state_->seen_node(node); }

  std::optional<af::CallRecord> find_record(const std::string& key) const override {
    const af::CallRecord* record = state_->request_cache.find(key);
    if (!record) return std::nullopt;
    return *record;
  }
  void put_record(const std::string& key, af::CallRecord record) override {
    state_->request_cache.put(key, std::move(record));
  }
  void drop_record(const std::string& key) override { state_->request_cache.drop(key); }
  void drop_done_records(std::int64_t now_ms, std::int64_t keep_ms) override {
    state_->request_cache.sweep(now_ms, keep_ms);
  }

 private:
  FleetHub::Locked state_;
};

// The tables under the lock: taken here, or already held by the caller.
class HubAdminTables final : public af::AdminTables {
 public:
  explicit HubAdminTables(FleetHub& hub) : hub_(hub), lock_(hub.lock_state()), state_(&*lock_.value()) {}
  HubAdminTables(FleetHub& hub, HubState& locked) : hub_(hub), state_(&locked) {}

  domain::fleet::FleetState& fleet() override { return state_->fleet; }
  domain::fleet::Nodes& nodes() override { return state_->nodes; }
  domain::fleet::Claims& claims() override { return state_->claims; }
  domain::fleet::DownTimes& down_since() override { return state_->down_since; }
  bool is_known_node(std::string_view node) const override { return state_->is_known_node(node); }
  bool has_line(std::string_view node) const override { return state_->lines.contains(node); }
  bool drop_line(std::string_view node, std::int64_t now_ms) override { return hub_.drop_line(*state_, node, now_ms); }
  void drop_waiting_calls(std::string_view node) override {
    std::erase_if(state_->pending, [&](const auto& entry) { return entry.second.node == node; });
  }
  void clear_retries(std::string_view node) override { state_->clear_retries(node); }
  std::map<std::string, domain::fleet::ReconcileRetry> take_retries(std::string_view node) override {
    std::map<std::string, domain::fleet::ReconcileRetry> taken;
    std::erase_if(state_->reconcile_retry, [&](const auto& entry) {
      if (entry.first.first != node) return false;
      taken.emplace(entry.first.second, entry.second);
      return true;
    });
    return taken;
  }
  void put_back_retries(std::string_view node, std::map<std::string, domain::fleet::ReconcileRetry> kept) override {
    state_->clear_retries(node);
    for (auto& [key, retry] : kept) state_->reconcile_retry.emplace(std::pair(std::string(node), key), retry);
  }

 private:
  FleetHub& hub_;
  std::optional<FleetHub::Locked> lock_;
  HubState* state_;
};

af::FleetWaits waits_of(const FleetHub& hub) {
  const FleetTiming& t = hub.timing();
  return af::FleetWaits{t.second, t.call_pass, t.claim_pass, t.drain_pass};
}

class HubAdmin final : public af::AdminStatePort {
 public:
  HubAdmin(std::shared_ptr<FleetHub> hub, std::shared_ptr<AuditLog> audit)
      : hub_(std::move(hub)), audit_(std::move(audit)) {}

  std::unique_ptr<af::AdminTables> lock() override { return std::make_unique<HubAdminTables>(*hub_); }
  boost::asio::awaitable<af::AdminChanged> change(af::AdminChange change) override {
    auto hub = hub_;
    // Each step over the tables it is given, under the lock the hub holds for it.
    auto in_tables = [&hub](const std::function<void(af::AdminTables&)>& step) -> std::function<void(HubState&)> {
      if (!step) return {};
      return [&hub, &step](HubState& state) {
        HubAdminTables tables(*hub, state);
        step(tables);
      };
    };
    FleetHub::StateChange on_hub;
    on_hub.change = [&hub, &change](HubState& state) {
      HubAdminTables tables(*hub, state);
      return change.change(tables);
    };
    on_hub.undo = in_tables(change.undo);
    on_hub.settle = in_tables(change.settle);
    on_hub.act = std::move(change.act);
    on_hub.acts = audit_;
    FleetHub::Changed changed = co_await hub->change_state(std::move(on_hub));
    af::AdminChanged out;
    out.outcome = changed.saved == FleetHub::Saved::saved       ? af::ChangeOutcome::saved
                  : changed.saved == FleetHub::Saved::not_saved ? af::ChangeOutcome::not_saved
                                                                : af::ChangeOutcome::unchanged;
    out.turn = std::make_shared<async::AsyncMutex::Guard>(std::move(changed.turn));
    co_return out;
  }
  void publish(std::string_view type, json::Value object) override { hub_->publish(type, std::move(object)); }
  boost::asio::awaitable<std::expected<std::vector<std::string>, af::HoldRefusal>> set_hold(std::string node,
                                                                                            std::string taint,
                                                                                            bool on,
                                                                                            std::function<json::Value()>
                                                                                                act) override {
    auto hub = hub_;
    auto held = co_await hub->set_taint(std::move(node), std::move(taint), on, std::move(act), audit_);
    if (held) co_return std::move(*held);
    co_return std::unexpected(held.error() == FleetHub::TaintRefusal::unknown_node ? af::HoldRefusal::unknown_node
                                                                                   : af::HoldRefusal::not_saved);
  }
  void signal_reconcile() override { hub_->signal_reconcile(); }
  af::FleetWaits waits() const override { return waits_of(*hub_); }

 private:
  std::shared_ptr<FleetHub> hub_;
  std::shared_ptr<AuditLog> audit_;  // where act lines go; none: they are published only
};

// The fleet audit log; without one, no lines are written.
class LogSink final : public af::AuditSink {
 public:
  explicit LogSink(std::shared_ptr<AuditLog> audit) : audit_(std::move(audit)) {}

  boost::asio::awaitable<void> append(json::Value line) override {
    if (!audit_) co_return;
    co_await append_audit(audit_, std::move(line));
  }
  void append_later(json::Value line) override {
    if (!audit_) return;
    async::post_blocking([audit = audit_, line = std::move(line)] { audit->append(line); });
  }

 private:
  std::shared_ptr<AuditLog> audit_;
};

class HubPorts final : public af::FleetStatePort, public af::NodeCaller {
 public:
  explicit HubPorts(std::shared_ptr<FleetHub> hub) : hub_(std::move(hub)) {}

  std::unique_ptr<af::FleetTables> lock() override { return std::make_unique<HubTables>(*hub_); }
  void publish(std::string_view type, json::Value object) override { hub_->publish(type, std::move(object)); }
  af::FleetWaits waits() const override { return waits_of(*hub_); }

  boost::asio::awaitable<af::NodeOutcome> call_node(std::string node, domain::fleet_access::Verb verb,
                                                    json::Value args, std::chrono::milliseconds limit) override {
    // Held for the delivery, whoever drops the ports meanwhile.
    auto hub = hub_;
    CallOutcome outcome = co_await fleet::call_node(*hub, std::move(node), verb, std::move(args), limit);
    af::NodeOutcome mapped{static_cast<af::NodeOutcome::Kind>(outcome.kind), std::move(outcome.answer),
                           outcome.word(), outcome.text()};
    co_return mapped;
  }

 private:
  std::shared_ptr<FleetHub> hub_;
};

static_assert(static_cast<int>(CallOutcome::Kind::answer) == static_cast<int>(af::NodeOutcome::Kind::answer) &&
              static_cast<int>(CallOutcome::Kind::noline) == static_cast<int>(af::NodeOutcome::Kind::noline) &&
              static_cast<int>(CallOutcome::Kind::dropped) == static_cast<int>(af::NodeOutcome::Kind::dropped) &&
              static_cast<int>(CallOutcome::Kind::late) == static_cast<int>(af::NodeOutcome::Kind::late));

}  // namespace

af::FleetPorts hub_ports(std::shared_ptr<FleetHub> hub, std::shared_ptr<AuditLog> audit,
                         std::shared_ptr<const Clock> clock) {
  auto ports = std::make_shared<HubPorts>(std::move(hub));
  return af::FleetPorts{ports, ports, std::make_shared<LogSink>(std::move(audit)), std::move(clock)};
}

af::AdminPorts admin_ports(std::shared_ptr<FleetHub> hub, std::shared_ptr<AuditLog> audit,
                           std::shared_ptr<const Clock> clock) {
  return af::AdminPorts{std::make_shared<HubAdmin>(std::move(hub), audit), std::make_shared<LogSink>(audit),
                        std::move(clock)};
}

}  // namespace tavrel::adapters::fleet
