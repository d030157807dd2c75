#include "app/fleet/admin.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/fleet/texts.hpp"
#include "domain/fleet/access_json.hpp"
#include "support/core/crypto.hpp"
#include "support/core/text.hpp"

namespace tavrel::app::fleet {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;
namespace fa = domain::fleet_access;

std::unexpected<Error> not_saved() { return fail(Error::internal(std::string(kNotSaved))); }

std::unexpected<Error> hold_refused(std::string_view node, HoldRefusal why) {
  if (why == HoldRefusal::unknown_node) return fail(Error::not_found(no_such_node_text(node)));
  return not_saved();
}

// A live record that is up (LiveNode::up).
bool up_at(AdminTables& tables, const std::string& node, std::int64_t now_ms) {
  auto live = tables.nodes().find(node);
  return live != tables.nodes().end() && live->second.up(now_ms);
}

// Takes a removed or forgotten node off the live tables: its line (with "down" when it had one), waiting calls,
// record, line-down time and back-off records.
void take_off_live_tables(AdminTables& tables, const std::string& node, std::int64_t now_ms) {
  tables.drop_line(node, now_ms);
  tables.drop_waiting_calls(node);
  tables.nodes().erase(node);
  tables.down_since().erase(node);
  tables.clear_retries(node);
}

// The drift of a node's desired state against what its live record reports (nothing without a record).
std::vector<df::DriftEntry> drift_of(AdminTables& tables, const std::string& node, const df::DesiredAttrs& desired) {
  static const json::Object kNothing;
  auto live = tables.nodes().find(node);
  return df::drift(desired, live == tables.nodes().end() ? kNothing : live->second.attrs);
}

// Whether both desired states want the same value of `key`.
bool wanted_alike(const std::optional<df::DesiredAttrs>& one, const std::optional<df::DesiredAttrs>& other,
                  const std::string& key) {
  if (!one || !other) return false;
  auto a = one->find(key);
  return a != one->end() && df::wants(*other, key, a->second);
}

}  // namespace

json::Value AdminService::act_line(std::string_view verb, std::string_view node, json::Value what) const {
  json::Value line = json::Value::object({{"node", node},
                                          {"ok", true},
                                          {"status", "answer"},
                                          {"ts", static_cast<long long>(ports_.clock->now_ms())},
                                          {"verb", verb}});
  line["what"] = std::move(what);
  return line;
}

// ---- enrolment and fabric ----

asio::awaitable<Result<Enrolled>> AdminService::enroll(EnrollReq req,
                                                       std::function<bool(std::string_view)> in_keys_file) const {
  const std::string node = req.node;
  if (!fa::valid_node_name(node)) co_return fail(Error::invalid("노드 이름은 영문·숫자·-_ 64자까지입니다(점 없이)"));
  std::string os = "unknown";
  if (!text::trim(req.os).empty()) {
    auto word = fa::parse_os(req.os);
    if (!word || word->empty()) co_return fail(Error::invalid("os 는 영문 64자까지입니다"));
    os = std::move(*word);
  }
  if (in_keys_file(node)) {
    co_return fail(Error::conflict(
        fmt::format("{}: fleet-keys.json 에 이미 있는 이름입니다(그 줄을 지우거나 다른 이름을 쓰세요)", node)));
  }
  const std::string token = node + "." + crypto::new_secret_token();
  const std::int64_t now = ports_.clock->now_ms();
  std::optional<df::FabricEntry> replaced;
  AdminChange change;
  change.change = [&](AdminTables& tables) {
    auto& fabric = tables.fleet().fabric;
    if (auto it = fabric.find(node); it != fabric.end()) replaced = it->second;
    fabric[node] = df::FabricEntry{crypto::sha256_hex(token), os, now};
    return true;
  };
  change.undo = [&](AdminTables& tables) {
    auto& fabric = tables.fleet().fabric;
    if (replaced) {
      fabric[node] = *replaced;
    } else {
      fabric.erase(node);
    }
  };
  // The line that came in on the earlier credential ends like any other: its waiting calls learn at once, and the
  // node goes down until it attaches with the new token.
  change.settle = [&](AdminTables& tables) { tables.drop_line(node, now); };
  change.act = [&] {
    return act_line("enroll", node, json::Value::object({{"os", os}, {"rotated", replaced.has_value()}}));
  };
  const AdminChanged changed = co_await ports_.state->change(std::move(change));
  if (changed.outcome != ChangeOutcome::saved) co_return fail(Error::internal(std::string(kKeyNotSaved)));
  co_return Enrolled{node, replaced.has_value(), token};
}

std::vector<FabricNode> AdminService::fabric() const {
  const std::int64_t now = ports_.clock->now_ms();
  std::vector<FabricNode> nodes;
  auto tables = ports_.state->lock();
  for (const auto& [node, entry] : tables->fleet().fabric) {
    nodes.push_back(FabricNode{node, entry.joined_ms, entry.os, up_at(*tables, node, now)});
  }
  return nodes;
}

asio::awaitable<Result<void>> AdminService::decommission(std::string node) const {
  // The credential is withdrawn only once that is on disk; until then nothing else changes.
  std::optional<Error> refused;
  std::optional<df::FabricEntry> withdrawn;
  bool was_removed = false;
  AdminChange change;
  change.change = [&](AdminTables& tables) {
    df::FleetState& fleet = tables.fleet();
    auto entry = fleet.fabric.find(node);
    if (entry == fleet.fabric.end()) {
      refused = Error::not_found(no_such_node_text(node));
      return false;
    }
    withdrawn = std::move(entry->second);
    fleet.fabric.erase(entry);
    was_removed = df::is_removed(fleet, node);
    df::mark_removed(fleet, node);
    return true;
  };
  change.undo = [&](AdminTables& tables) {
    df::FleetState& fleet = tables.fleet();
    fleet.fabric[node] = *withdrawn;
    if (!was_removed) df::unmark_removed(fleet, node);
  };
  change.settle = [&](AdminTables& tables) { take_off_live_tables(tables, node, ports_.clock->now_ms()); };
  change.act = [&] { return act_line("decommission", node, json::Value::object()); };
  const AdminChanged changed = co_await ports_.state->change(std::move(change));
  if (refused) co_return fail(std::move(*refused));
  if (changed.outcome != ChangeOutcome::saved) co_return not_saved();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AdminService::forget(std::string node) const {
  std::optional<Error> refused;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::vector<std::string>> held;
  std::optional<df::DesiredAttrs> desired;
  bool was_removed = false;
  AdminChange change;
  // A line's registration is a change of its own: no line can come between this check and the node's removal.
  change.change = [&](AdminTables& tables) {
    if (!tables.is_known_node(node)) {
      refused = Error::not_found(no_such_node_text(node));
      return false;
    }
    if (tables.has_line(node)) {
      refused = Error::conflict(fmt::format("{}: 아직 붙어 있습니다 — 기기 agent 를 먼저 내리세요", node));
      return false;
    }
    df::FleetState& fleet = tables.fleet();
    if (auto it = fleet.labels.find(node); it != fleet.labels.end()) labels = std::move(it->second);
    if (auto it = fleet.held.find(node); it != fleet.held.end()) held = std::move(it->second);
    if (auto it = fleet.desired.find(node); it != fleet.desired.end()) desired = std::move(it->second);
    fleet.labels.erase(node);
    fleet.held.erase(node);
    fleet.desired.erase(node);
    was_removed = df::is_removed(fleet, node);
    df::mark_removed(fleet, node);
    return true;
  };
  change.undo = [&](AdminTables& tables) {
    df::FleetState& fleet = tables.fleet();
    if (labels) fleet.labels[node] = *labels;
    if (held) fleet.held[node] = *held;
    if (desired) fleet.desired[node] = *desired;
    if (!was_removed) df::unmark_removed(fleet, node);
  };
  change.settle = [&](AdminTables& tables) {
    take_off_live_tables(tables, node, ports_.clock->now_ms());
    tables.claims().erase(node);
    ports_.state->publish("down", json::Value::object({{"node", node}}));
  };
  change.act = [&] { return act_line("forget", node, json::Value::object()); };
  const AdminChanged changed = co_await ports_.state->change(std::move(change));
  if (refused) co_return fail(std::move(*refused));
  if (changed.outcome != ChangeOutcome::saved) co_return not_saved();
  co_return Result<void>{};
}

// ---- grants ----

asio::awaitable<Result<Granted>> AdminService::grant(GrantReq req) const {
  if (!fa::valid_node_name(req.subject))
    co_return fail(Error::invalid("주체 이름은 영문·숫자·-_ 64자까지입니다(점 없이)"));
  const bool nodes_ok = !req.nodes.empty() && std::ranges::all_of(req.nodes, [](const std::string& n) {
    return n == "*" || fa::valid_node_name(n);
  });
  if (!nodes_ok) co_return fail(Error::invalid(R"(nodes 는 ["*"] 또는 노드 이름 목록이어야 합니다)"));
  std::string token = crypto::new_secret_token();
  fa::Grant grant{req.subject, req.privilege, std::move(req.nodes), crypto::sha256_hex(token),
                  ports_.clock->now_ms()};
  // A grant that is not on disk would vanish at the next start while its holder thinks it works.
  std::optional<fa::Grant> replaced;
  AdminChange change;
  change.change = [&](AdminTables& tables) {
    auto& grants = tables.fleet().grants;
    if (auto it = grants.find(grant.subject); it != grants.end()) replaced = it->second;
    grants.insert_or_assign(grant.subject, grant);
    return true;
  };
  change.undo = [&](AdminTables& tables) {
    auto& grants = tables.fleet().grants;
    if (replaced) {
      grants.insert_or_assign(grant.subject, *replaced);
    } else {
      grants.erase(grant.subject);
    }
  };
  change.act = [&] { return act_line("grant", "-", fa::grant_view(grant)); };
  const AdminChanged changed = co_await ports_.state->change(std::move(change));
  if (changed.outcome != ChangeOutcome::saved) co_return not_saved();
  co_return Granted{std::move(grant), std::move(token)};
}

std::vector<fa::Grant> AdminService::grants() const {
  std::vector<fa::Grant> out;
  auto tables = ports_.state->lock();
  for (const auto& [subject, grant] : tables->fleet().grants) out.push_back(grant);
  return out;
}

asio::awaitable<Result<void>> AdminService::revoke(std::string subject) const {
  // A revoked grant must not come back at the next start: it goes only once that is on disk.
  std::optional<fa::Grant> revoked;
  AdminChange change;
  change.change = [&](AdminTables& tables) {
    auto& grants = tables.fleet().grants;
    auto found = grants.find(subject);
    if (found == grants.end()) return false;
    revoked = std::move(found->second);
    grants.erase(found);
    return true;
  };
  change.undo = [&](AdminTables& tables) { tables.fleet().grants.insert_or_assign(subject, *revoked); };
  change.act = [&] { return act_line("revoke", "-", json::Value::object({{"subject", subject}})); };
  const AdminChanged changed = co_await ports_.state->change(std::move(change));
  if (!revoked) co_return fail(Error::not_found(fmt::format("{}: 그런 주체가 없습니다", subject)));
  if (changed.outcome != ChangeOutcome::saved) co_return not_saved();
  co_return Result<void>{};
}

// ---- labels and holds ----

asio::awaitable<Result<Labelled>> AdminService::set_label(LabelReq req) const {
  if (!fa::valid_label_name(req.node) || !fa::valid_label_name(req.key))
    co_return fail(Error::invalid("노드·라벨 이름은 영문·숫자·.-_ 64자까지입니다"));
  if (req.value && !fa::label_value_ok(*req.value))
    co_return fail(Error::invalid("라벨 값은 128자까지, 조종 문자·= 없이"));
  std::map<std::string, std::string> labels;
  std::optional<std::map<std::string, std::string>> before;
  AdminChange change;
  change.change = [&](AdminTables& tables) {
    auto& all = tables.fleet().labels;
    if (auto it = all.find(req.node); it != all.end()) before = it->second;
    labels = before.value_or(std::map<std::string, std::string>{});
    all.erase(req.node);
    if (req.value) {
      labels[req.key] = *req.value;
    } else {
      labels.erase(req.key);
    }
    if (!labels.empty()) all[req.node] = labels;
    return true;
  };
  change.undo = [&](AdminTables& tables) {
    auto& all = tables.fleet().labels;
    all.erase(req.node);
    if (before) all[req.node] = *before;
  };
  change.settle = [&](AdminTables& tables) {
    if (auto live = tables.nodes().find(req.node); live != tables.nodes().end()) live->second.labels = labels;
  };
  change.act = [&] {
    return act_line("label", req.node,
        json::Value::object({{"key", req.key}, {"value", req.value ? json::Value(*req.value) : json::Value(nullptr)}}));
  };
  const AdminChanged changed = co_await ports_.state->change(std::move(change));
  if (changed.outcome != ChangeOutcome::saved) co_return not_saved();
  co_return Labelled{std::move(req.node), std::move(labels)};
}

asio::awaitable<Result<std::vector<std::string>>> AdminService::hold(std::string node, std::string taint, bool on,
                                                                     json::Value line) const {
  const std::string name = node;
  auto act = [line = std::move(line)] { return line; };
  auto held = co_await ports_.state->set_hold(std::move(node), std::move(taint), on, std::move(act));
  if (!held) co_return hold_refused(name, held.error());
  co_return std::move(*held);
}

asio::awaitable<Result<std::vector<std::string>>> AdminService::cordon(std::string node, std::string taint,
                                                                       bool on) const {
  json::Value line = act_line("cordon", node, json::Value::object({{"on", on}, {"taint", taint}}));
  co_return co_await hold(std::move(node), std::move(taint), on, std::move(line));
}

asio::awaitable<Result<Drained>> AdminService::drain(DrainReq req) const {
  std::string taint = "drain";
  json::Value line = act_line(
      "drain", req.node,
      json::Value::object({{"wait_s", req.wait_s ? json::Value(*req.wait_s) : json::Value(nullptr)}}));
  auto held = co_await hold(req.node, std::move(taint), true, std::move(line));
  if (!held) co_return std::unexpected(std::move(held).error());
  const FleetWaits waits = ports_.state->waits();
  const auto budget = waits.second * static_cast<std::int64_t>(std::min(req.wait_s.value_or(0), kMaxDrainWaitS));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::uint32_t inflight = 0;
  for (;;) {
    {
      auto tables = ports_.state->lock();
      auto record = tables->nodes().find(req.node);
      inflight = record == tables->nodes().end() ? 0 : record->second.inflight;
    }
    if (inflight == 0 || std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, waits.drain_pass);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return Drained{std::move(req.node), std::move(*held), inflight};
}

// ---- node detail and desired state ----

Result<NodeDetail> AdminService::detail(const std::string& node) const {
  NodeDetail detail;
  detail.node = node;
  detail.at_ms = ports_.clock->now_ms();
  auto tables = ports_.state->lock();
  if (!tables->is_known_node(node)) return fail(Error::not_found(no_such_node_text(node)));
  const df::FleetState& fleet = tables->fleet();
  if (auto live = tables->nodes().find(node); live != tables->nodes().end()) {
    detail.live = live->second;
    detail.conditions = df::node_conditions(live->second, detail.at_ms);
  }
  if (auto desired = fleet.desired.find(node); desired != fleet.desired.end()) {
    detail.desired = desired->second;
    detail.drift = drift_of(*tables, node, desired->second);
  }
  if (auto fabric = fleet.fabric.find(node); fabric != fleet.fabric.end()) detail.fabric = fabric->second;
  if (auto held = fleet.held.find(node); held != fleet.held.end()) detail.held = held->second;
  if (auto labels = fleet.labels.find(node); labels != fleet.labels.end()) detail.labels = labels->second;
  return detail;
}

std::vector<DesiredEntry> AdminService::desired() const {
  std::vector<DesiredEntry> out;
  auto tables = ports_.state->lock();
  for (const auto& [node, attrs] : tables->fleet().desired) {
    out.push_back(DesiredEntry{node, attrs, drift_of(*tables, node, attrs)});
  }
  return out;
}

asio::awaitable<Result<void>> AdminService::put_desired(std::string node,
                                                        std::optional<df::DesiredAttrs> attrs) const {
  if (!fa::valid_label_name(node)) co_return fail(Error::invalid("노드 이름은 영문·숫자·.-_ 64자까지입니다"));
  std::optional<df::DesiredAttrs> before;
  std::map<std::string, df::ReconcileRetry> before_retries;
  AdminChange change;
  // The new state starts without back-off, from the moment the reconcile loop can see it: the loop may try it
  // while the write runs, and the back-off of such a try holds.
  change.change = [&](AdminTables& tables) {
    auto& desired = tables.fleet().desired;
    if (auto it = desired.find(node); it != desired.end()) before = it->second;
    if (attrs) {
      desired[node] = *attrs;
    } else {
      desired.erase(node);
    }
    before_retries = tables.take_retries(node);
    return true;
  };
  change.undo = [&](AdminTables& tables) {
    auto& desired = tables.fleet().desired;
    desired.erase(node);
    if (before) desired[node] = *before;
    // A try made during the write, of a value wanted before as after, keeps its back-off.
    for (auto& [key, retry] : tables.take_retries(node)) {
      if (wanted_alike(before, attrs, key)) before_retries[key] = retry;
    }
    tables.put_back_retries(node, std::move(before_retries));
  };
  change.act = [&] {
    json::Array keys;
    if (attrs) {
      for (const auto& [key, value] : *attrs) keys.emplace_back(key);
    }
    return act_line("desired", node, json::Value::object({{"keys", json::Value(std::move(keys))}}));
  };
  const AdminChanged changed = co_await ports_.state->change(std::move(change));
  if (changed.outcome != ChangeOutcome::saved) co_return not_saved();
  ports_.state->signal_reconcile();
  co_return Result<void>{};
}

}  // namespace tavrel::app::fleet
