#include "adapters/fleet/hub.hpp"

#include <algorithm>

#include "support/async/blocking.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::fleet {

bool OutChannel::try_send(OutFrame frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || frames_.size() >= kCapacity || bytes_ + frame.text.size() > kMaxBytes) return false;
    bytes_ += frame.text.size();
    frames_.push_back(std::move(frame));
  }
  wake_.try_send(0);
  return true;
}

boost::asio::awaitable<std::optional<OutFrame>> OutChannel::receive() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!frames_.empty()) {
        std::optional<OutFrame> frame(std::move(frames_.front()));
        frames_.pop_front();
        bytes_ -= frame->text.size();
        co_return frame;
      }
      if (closed_) co_return std::nullopt;
    }
    // A token may be stale (its frame forgotten): the loop looks again.
    co_await wake_.receive();
  }
}

void OutChannel::forget(std::uint64_t call) {
  if (call == 0) return;
  std::lock_guard lock(mu_);
  auto it = std::find_if(frames_.begin(), frames_.end(), [&](const OutFrame& f) { return f.call == call; });
  if (it == frames_.end()) return;
  bytes_ -= it->text.size();
  frames_.erase(it);
}

void OutChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.close();
}

bool OutChannel::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t OutChannel::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t OutChannel::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::fleet";

// Runs its step when it goes without having been let off (an exception that leaves the scope, or the frame of a
// coroutine destroyed where it waits).
class OnDrop {
 public:
  explicit OnDrop(std::function<void()> step) : step_(std::move(step)) {}
  OnDrop(const OnDrop&) = delete;
  OnDrop& operator=(const OnDrop&) = delete;
  ~OnDrop() {
    if (step_) step_();
  }
  void let_off() { step_ = nullptr; }

 private:
  std::function<void()> step_;
};

class EventReceiver final : public app::BusReceiver<std::string> {
 public:
  explicit EventReceiver(async::BroadcastReceiver<std::string> rx) : rx_(std::move(rx)) {}

  boost::asio::awaitable<Next> next() override {
    auto item = co_await rx_.recv();
    co_return convert(std::move(item));
  }
  std::optional<Next> try_next() override {
    auto item = rx_.try_recv();
    if (!item) return std::nullopt;
    return convert(std::move(*item));
  }

 private:
  static Next convert(async::BroadcastItem<std::string> item) {
    if (item.is_value()) return Next(std::move(*item.value));
    if (item.is_lagged()) return Next(Lagged{item.missed});
    return Next(Closed{});
  }
  async::BroadcastReceiver<std::string> rx_;
};

}  // namespace

bool HubState::is_known_node(std::string_view node) const {
  return nodes.contains(node) || fleet.held.contains(std::string(node)) || fleet.labels.contains(std::string(node)) ||
         fleet.desired.contains(std::string(node)) || fleet.fabric.contains(std::string(node));
}

void HubState::clear_retries(std::string_view node) {
  std::erase_if(reconcile_retry, [&](const auto& entry) { return entry.first.first == node; });
}

FleetHub::FleetHub(std::shared_ptr<FleetStateStore> store, domain::fleet::FleetState loaded, FleetTiming timing)
    : store_(std::move(store)), timing_(timing) {
  state_.fleet = std::move(loaded);
}

Result<std::shared_ptr<FleetHub>> FleetHub::open(std::shared_ptr<FleetStateStore> store, FleetTiming timing) {
  domain::fleet::FleetState loaded;
  if (store) {
    auto read = store->load();
    if (!read) return std::unexpected(read.error());
    loaded = std::move(*read);
  }
  return std::make_shared<FleetHub>(std::move(store), std::move(loaded), timing);
}

void FleetHub::publish(std::string_view type, json::Value object) {
  if (!object.is_object()) object = json::Value::object();
  object["type"] = json::Value(type);
  events_.send(json::write(object));
}

async::BroadcastReceiver<std::string> FleetHub::subscribe() { return events_.subscribe(); }

std::unique_ptr<app::BusReceiver<std::string>> FleetHub::subscribe_bus() {
  return std::make_unique<EventReceiver>(events_.subscribe());
}

boost::asio::awaitable<FleetHub::Changed> FleetHub::change_state(StateChange change) {
  Changed out;
  out.turn = co_await save_turn_.lock();
  std::optional<std::string> line;
  std::optional<json::Value> act;
  // The state as it was, to put back on disk should the change's line not be written.
  std::optional<domain::fleet::FleetState> before;
  {
    auto state = lock_state();
    if (change.act && change.acts && store_) before = state->fleet;
    if (!change.change(*state)) co_return std::move(out);
    if (change.act) {
      act = change.act();
      line = json::write(*act);
    }
  }
  // A caller cancelled during the write still ends the change as the write ended, before the cancellation goes on:
  // once written, its effect on the live tables follows what is on disk.
  std::exception_ptr cut;
  // NOTE: named locals: g++ 12 destroys some temporaries of a co_await expression twice.
  std::optional<std::string> written = change.acts ? line : std::nullopt;
  // A caller cancelled while it waited for its turn is still handed the turn, and then refused at this co_await,
  // before the write begins: the change goes back here, or the next change's write would keep it without its line.
  bool begun = false;
  OnDrop not_begun([this, &change, &begun] {
    if (begun || !change.undo) return;
    auto state = lock_state();
    change.undo(*state);
  });
  const bool saved = co_await save_state(change, std::move(written), std::move(before), cut, begun);
  not_begun.let_off();
  if (saved && change.settle) {
    auto state = lock_state();
    change.settle(*state);
  }
  if (saved && act) {
    const std::string verb = act->text_member("verb");
    publish(verb, std::move(*act));
  }
  if (cut) std::rethrow_exception(cut);
  out.saved = saved ? Saved::saved : Saved::not_saved;
  co_return std::move(out);
}

boost::asio::awaitable<bool> FleetHub::save_state(const StateChange& change, std::optional<std::string> line,
                                                  std::optional<domain::fleet::FleetState> before,
                                                  std::exception_ptr& cut, bool& begun) {
  begun = true;  // from here the change is this write's to keep or to take back
  if (!store_ && !line) co_return true;
  struct Outcome {
    std::optional<Result<void>> saved;
  };
  auto outcome = std::make_shared<Outcome>();
  // The note, the state, the line, the note cleared: every cut of this order leaves the change either not on disk
  // (the note is then stale, and the start drops it) or on disk with its note, whose line the start writes.
  // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto job = [store = store_, acts = change.acts, fleet = lock_state()->fleet, line = std::move(line),
              before = std::move(before), outcome] {
    if (store && line) {
      if (auto noted = store->note_act(fleet, *line); !noted) {
        outcome->saved = fail(std::move(noted).error());
        return;
      }
    }
    if (store) {
      if (auto saved = store->save(fleet); !saved) {
        if (line) store->clear_act();
        outcome->saved = fail(std::move(saved).error());
        return;
      }
    }
    if (line && !acts->write_act(*line)) {
      // Not kept without its line: the state on disk goes back. Should that fail too, the note stays and the
      // disk keeps the change until the next save, or until the next start writes its line.
      if (store && before && store->save(*before)) store->clear_act();
      outcome->saved = fail(Error::internal("fleet: 행위 줄을 적지 못함"));
      return;
    }
    if (store && line) store->clear_act();
    outcome->saved = ok();
  };
  try {
    co_await async::on_blocking_pool_to_end(std::move(job));
  } catch (...) {
    cut = std::current_exception();
  }
  if (outcome->saved && *outcome->saved) co_return true;
  // A failed write, or none at all (the caller was cancelled before the job's turn came): the change goes back.
  if (outcome->saved) log::error(kTarget, "fleet: 상태를 적지 못함", {{"error", outcome->saved->error().text}});
  if (change.undo) {
    auto state = lock_state();
    change.undo(*state);
  }
  co_return false;
}

void FleetHub::mend_noted_act(ActLog& acts) {
  if (!store_) return;
  auto line = store_->noted_act();
  if (!line) return;
  if (!acts.mend_act(*line)) {
    log::error(kTarget, "fleet: 지난 행위 줄을 적지 못함", {{"line", *line}});
    return;
  }
  log::warn(kTarget, "fleet: 끊긴 행위 줄을 마저 적었다", {{"line", *line}});
  store_->clear_act();
}

boost::asio::awaitable<std::expected<std::vector<std::string>, FleetHub::TaintRefusal>> FleetHub::set_taint(
    std::string node, std::string taint, bool on, std::function<json::Value()> act, std::shared_ptr<ActLog> acts) {
  bool known = true;
  std::optional<std::vector<std::string>> before;
  std::vector<std::string> list;
  StateChange change;
  change.change = [&](HubState& state) {
    if (!state.is_known_node(node)) {
      known = false;
      return false;
    }
    if (auto it = state.fleet.held.find(node); it != state.fleet.held.end()) before = it->second;
    list = before.value_or(std::vector<std::string>{});
    state.fleet.held.erase(node);
    std::erase(list, taint);
    if (on) list.emplace_back(taint);
    if (!list.empty()) state.fleet.held[node] = list;
    return true;
  };
  change.undo = [&](HubState& state) {
    state.fleet.held.erase(node);
    if (before) state.fleet.held[node] = *before;
  };
  change.settle = [&](HubState& state) {
    if (auto it = state.nodes.find(node); it != state.nodes.end()) it->second.held = list;
  };
  change.act = std::move(act);
  change.acts = std::move(acts);
  const Changed changed = co_await change_state(std::move(change));
  if (!known) co_return std::unexpected(TaintRefusal::unknown_node);
  if (changed.saved == Saved::not_saved) co_return std::unexpected(TaintRefusal::not_saved);
  if (!on) signal_reconcile();
  co_return list;
}

void FleetHub::signal_reconcile() { reconcile_wake_->try_send(0); }

bool FleetHub::take_reconcile_signal() { return reconcile_wake_->try_receive().has_value(); }

boost::asio::awaitable<bool> FleetHub::wait_reconcile_signal() {
  auto wake = reconcile_wake_;
  co_return (co_await wake->receive()).has_value();
}

bool FleetHub::detach(HubState& state, std::string_view node, std::uint64_t generation, std::int64_t now_ms) {
  auto line = state.lines.find(node);
  if (line == state.lines.end() || line->second.generation != generation) return false;
  state.lines.erase(line);
  // Dropping the answer slots tells every waiting caller that the line went.
  std::erase_if(state.pending, [&](const auto& entry) { return entry.second.node == node; });
  if (auto it = state.nodes.find(node); it != state.nodes.end()) {
    it->second.lose_beat();
    it->second.inflight = 0;
  }
  state.down_since[std::string(node)] = now_ms;
  publish("down", json::Value::object({{"node", node}}));
  return true;
}

bool FleetHub::drop_line(HubState& state, std::string_view node, std::int64_t now_ms) {
  auto line = state.lines.find(node);
  if (line == state.lines.end()) return false;
  return detach(state, node, line->second.generation, now_ms);
}

}  // namespace tavrel::adapters::fleet
