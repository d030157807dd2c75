#include "app/fleet/call.hpp"

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/fleet/texts.hpp"
#include "domain/fleet/node.hpp"
#include "support/async/task.hpp"
#include "support/core/crypto.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::app::fleet {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;
namespace fa = domain::fleet_access;

constexpr std::string_view kTarget = "tavrel_server::app::fleet";
constexpr std::int64_t kReplayKeepMs = 86'400'000;
constexpr std::uint64_t kMaxWaitS = 600;
constexpr std::size_t kMaxNodeChars = 64;
constexpr std::size_t kMaxRequestIdChars = 128;
constexpr std::string_view kHeldElsewhere = "다른 세션이 점유 중(GET /api/fleet/claim 으로 보기)";  // the claims route
constexpr std::string_view kWaitLonger = "wait_s 로 더 기다리기";  // the request's own field
constexpr std::string_view kNoMatch = "조건에 맞는 살아 있는 노드가 없습니다(Pending 시간 초과)";
constexpr std::string_view kTaskFailed = "fleet: 보내기 과제 실패: ";

// The state of one call once its replay check passed. Dropped unfinished (the caller went away between passes,
// or the delivery task failed), it removes its request record and writes a "pending" line with why "호출자가 끊음".
class CallContext {
 public:
  CallContext(FleetPorts ports, std::string who, std::optional<std::string> request_key, json::Value what,
              fa::Verb verb)
      : ports_(std::move(ports)),
        who_(std::move(who)),
        request_key_(std::move(request_key)),
        what_(std::move(what)),
        verb_(verb) {}
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext() {
    if (!finished_) abandon();
  }

  // The call's audit line for `node` with `status` (and the answer's "ok" and "rtt_ms" when there is one).
  json::Value audit_record(std::string_view node, std::string_view status, const json::Value* answer) const {
    json::Value ms = nullptr;
    json::Value ok = nullptr;
    if (answer) {
      if (const json::Value* rtt = answer->find("rtt_ms"); rtt && rtt->is_number()) ms = *rtt->as_f64();
      if (const json::Value* o = answer->find("ok"); o && o->is_bool()) ok = *o;
    }
    return json::Value::object({{"ms", std::move(ms)},
                                {"node", node},
                                {"ok", std::move(ok)},
                                {"status", status},
                                {"ts", static_cast<long long>(ports_.clock->now_ms())},
                                {"verb", fa::verb_word(verb_)},
                                {"what", what_},
                                {"who", who_}});
  }

  // The audit line appended (off the loop, to its end), then published as a "call" event.
  asio::awaitable<void> record_call(std::string_view node, std::string_view status, const json::Value* answer) const {
    json::Value line = audit_record(node, status, answer);
    if (ports_.audit) co_await ports_.audit->append(line);
    ports_.state->publish("call", std::move(line));
  }

  // Completes the request record with the reply; the reply unchanged.
  Reply finish(Reply reply) {
    finished_ = true;
    if (request_key_) {
      const std::int64_t now = ports_.clock->now_ms();
      json::Value body = reply.status == 200 ? reply.body : json::Value(reply.text);
      ports_.state->lock()->put_record(*request_key_,
                                       CallRecord{true, static_cast<std::uint16_t>(reply.status), now, std::move(body)});
    }
    return reply;
  }

 private:
  void abandon() {
    if (request_key_) ports_.state->lock()->drop_record(*request_key_);
    json::Value line = audit_record("-", "pending", nullptr);
    line["why"] = "호출자가 끊음";
    // Dropped with the context: nothing is left to wait for the write.
    if (ports_.audit) ports_.audit->append_later(line);
    ports_.state->publish("call", std::move(line));
  }

  FleetPorts ports_;
  std::string who_;
  std::optional<std::string> request_key_;
  json::Value what_;
  fa::Verb verb_;
  bool finished_ = false;
};

// Everything the passes and the delivery tasks need to know about one call.
struct Plan {
  Call call;
  std::optional<fa::Grant> grant;  // as the gate found it; its token hash finds it again at delivery
  std::optional<std::string> session;
  bool interactive = false;
  std::chrono::milliseconds answer_limit{0};
  std::uint64_t answer_secs = 0;

  const fa::Grant* grant_ptr() const { return grant ? &*grant : nullptr; }
  std::optional<std::string_view> session_view() const {
    if (session) return *session;
    return std::nullopt;
  }
};

std::uint32_t args_endpoint(const json::Value& args) {
  const json::Value* e = args.find("endpoint");
  if (!e || e->kind() != json::Value::Kind::u64) return 0;
  auto n = e->as_u64();
  if (!n || *n == 0 || *n > 4'294'967'295ULL) return 0;
  return static_cast<std::uint32_t>(*n);
}

// ---- the steps ----

// The length limits; then the command and endpoint the call really addresses, written back for the target choice.
std::optional<Reply> check_input(Call& call) {
  if (call.want.node && text::char_count(*call.want.node) > kMaxNodeChars) {
    return Reply::error(400,
                        fmt::format("노드 이름은 {}자까지입니다({}자)", kMaxNodeChars, text::char_count(*call.want.node)));
  }
  if (call.request_id && text::char_count(*call.request_id) > kMaxRequestIdChars)
    return Reply::error(400, fmt::format("request_id 는 {}자까지입니다", kMaxRequestIdChars));
  if (call.request_id && call.request_id->empty()) call.request_id.reset();

  if (call.verb == fa::Verb::invoke && !call.want.cluster) {
    if (const json::Value* c = call.args.find("cluster"); c && c->is_string()) call.want.cluster = c->as_string();
  }
  if (!call.want.endpoint) {
    if (std::uint32_t e = args_endpoint(call.args); e != 0) call.want.endpoint = e;
  }
  if (call.want.endpoint == 0u) call.want.endpoint.reset();
  return std::nullopt;
}

// A grant holder's call beyond the grant: the denial line, a "forbidden" event with the privilege it needs, 403.
std::optional<Reply> authorize(const FleetPorts& ports, const Plan& plan, const std::string& who,
                               const Caller& caller) {
  if (!plan.grant) return std::nullopt;
  const Call& call = plan.call;
  auto denied =
      df::grant_denial(*plan.grant, call.verb, call.want.cluster, call.want.endpoint.value_or(0), call.want.node);
  if (!denied) return std::nullopt;
  if (caller.record_denial) caller.record_denial(*denied);
  std::optional<std::string_view> command;
  if (call.want.cluster) command = *call.want.cluster;
  const fa::Privilege need = fa::required_privilege(call.verb, command, call.want.endpoint.value_or(0));
  ports.state->publish("call", json::Value::object({{"need", fa::privilege_word(need)},
                                                    {"node", call.want.node.value_or("-")},
                                                    {"ok", false},
                                                    {"status", "forbidden"},
                                                    {"ts", static_cast<long long>(ports.clock->now_ms())},
                                                    {"verb", fa::verb_word(call.verb)},
                                                    {"what", df::audit_summary(call.args)},
                                                    {"who", who}}));
  return Reply::error(403, *denied);
}

constexpr std::string_view kGrantRevoked = "권한 토큰이 회수됐습니다";

// The plan's grant (a grant holder's) as the tables hold it now; none once it has been revoked.
std::optional<fa::Grant> grant_now(FleetStatePort& state, const Plan& plan) {
  auto tables = state.lock();
  for (const auto& [subject, g] : tables->grants()) {
    if (crypto::constant_time_equal(g.token_sha256, plan.grant->token_sha256)) return g;
  }
  return std::nullopt;
}

// None when the plan's grant (a grant holder's) still exists and allows the call on `node`, else the refusal text.
std::optional<std::string> check_grant(FleetStatePort& state, const Plan& plan, const std::string& node) {
  std::optional<fa::Grant> grant = grant_now(state, plan);
  if (!grant) return std::string(kGrantRevoked);
  return df::grant_denial(*grant, plan.call.verb, plan.call.want.cluster, plan.call.want.endpoint.value_or(0), node);
}

void renew_claims(const FleetPorts& ports, const std::vector<std::string>& nodes, const Plan& plan) {
  if (!plan.interactive || !plan.session) return;
  const std::int64_t now = ports.clock->now_ms();
  auto tables = ports.state->lock();
  auto& claims = tables->claims();
  for (const auto& node : nodes) {
    auto it = claims.find(node);
    if (it != claims.end() && it->second.is_live(now) && it->second.session == *plan.session) it->second.renew(now);
  }
}

// The reply, or none when the node had no line (the context stays with its holders for another pass).
asio::awaitable<std::optional<Reply>> run_single(std::shared_ptr<CallContext> shared, FleetPorts ports,
                                                 std::string node, json::Value args, std::shared_ptr<const Plan> plan) {
  CallContext& context = *shared;
  NodeOutcome outcome = co_await ports.nodes->call_node(node, plan->call.verb, std::move(args), plan->answer_limit);
  if (outcome.kind == NodeOutcome::Kind::noline) {
    {
      auto tables = ports.state->lock();
      auto& nodes = tables->nodes();
      if (auto it = nodes.find(node); it != nodes.end()) it->second.lose_beat();
    }
    log::warn(kTarget, "fleet: 줄 없음, 다른 노드로", {{"node", node}});
    co_return std::nullopt;
  }
  // NOTE: one named result and no co_return inside a switch: g++ 12 mishandles both in coroutines.
  const std::string_view hint = retry_hint(plan->call);
  Reply reply;
  if (outcome.kind == NodeOutcome::Kind::dropped) {
    co_await context.record_call(node, "dropped", nullptr);
    reply = Reply::error(502, dropped_text(node, hint));
  } else if (outcome.kind == NodeOutcome::Kind::late) {
    co_await context.record_call(node, "late", nullptr);
    reply = Reply::error(504, late_text(node, plan->answer_secs, hint));
  } else {
    co_await context.record_call(node, "answer", &outcome.answer);
    renew_claims(ports, {node}, *plan);
    reply = Reply::ok(std::move(outcome.answer));
  }
  std::optional<Reply> end(context.finish(std::move(reply)));
  co_return end;
}

asio::awaitable<Reply> run_fan_out(std::shared_ptr<CallContext> shared, FleetPorts ports,
                                   std::shared_ptr<const Plan> plan) {
  CallContext& context = *shared;
  df::TargetSplit split;
  {
    const std::int64_t now = ports.clock->now_ms();
    auto tables = ports.state->lock();
    split = df::collect_targets(tables->nodes(), tables->claims(),
                                df::Selection{plan->call.want, plan->grant_ptr(), plan->interactive, plan->session, now});
  }
  auto outcomes = std::make_shared<std::vector<NodeOutcome>>(split.targets.size());
  std::vector<async::Task> deliveries;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < split.targets.size(); ++i) {
    deliveries.push_back(async::Task::spawn(
        ex,
        [nodes = ports.nodes, plan, outcomes, i, node = split.targets[i]]() -> asio::awaitable<void> {
          std::string target = node;
          json::Value args = plan->call.args;
          (*outcomes)[i] = co_await nodes->call_node(std::move(target), plan->call.verb, std::move(args),
                                                     plan->answer_limit);
        },
        "fleet call delivery"));
  }
  for (auto& d : deliveries) co_await d.join();
  json::Array results;
  std::vector<std::string> answered_nodes;  // an answer renews the session's claim there, as a single call's does
  for (std::size_t i = 0; i < split.targets.size(); ++i) {
    const auto& node = split.targets[i];
    auto& outcome = (*outcomes)[i];
    const bool answered = outcome.kind == NodeOutcome::Kind::answer;
    co_await context.record_call(node, outcome.word, answered ? &outcome.answer : nullptr);
    if (answered) {
      answered_nodes.push_back(node);
      results.push_back(std::move(outcome.answer));
    } else {
      results.push_back(json::Value::object({{"error", outcome.text}, {"node", node}, {"ok", false}}));
    }
  }
  for (const auto& node : split.claimed) {
    co_await context.record_call(node, "claimed", nullptr);
    results.push_back(json::Value::object({{"error", kHeldElsewhere}, {"node", node}, {"ok", false}}));
  }
  renew_claims(ports, answered_nodes, *plan);
  Reply reply = context.finish(Reply::ok(json::Value::object({{"results", json::Value(std::move(results))}})));
  co_return reply;
}

// Runs `body` (a callable making the coroutine; it holds only shared handles and plain values) as a task of its
// own and waits for it; the failure text when the task did not complete. The caller going away stops the wait,
// not the task.
template <class T, class F>
asio::awaitable<std::variant<T, std::string>> in_task(F body, const char* name) {
  auto slot = std::make_shared<std::optional<T>>();
  // NOTE: the executor and the task body are named locals: g++ 12 destroys the temporaries of an expression that
  // holds a co_await twice.
  auto executor = co_await asio::this_coro::executor;
  auto run = [slot, body]() -> asio::awaitable<void> { slot->emplace(co_await body()); };
  auto task = async::Task::spawn(executor, std::move(run), name);
  const async::TaskEnd end = co_await task.join();
  if (end == async::TaskEnd::completed && *slot) co_return std::move(**slot);
  co_return std::string(end == async::TaskEnd::aborted ? "task was cancelled" : "task failed");
}

// Every matching node at once, in a task that holds the context.
asio::awaitable<Reply> fan_out(std::shared_ptr<CallContext> context, FleetPorts ports,
                               std::shared_ptr<const Plan> plan) {
  // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto job = [context = std::move(context), ports = std::move(ports), plan] {
    return run_fan_out(context, ports, plan);
  };
  auto ran = co_await in_task<Reply>(std::move(job), "fleet fan-out");
  if (auto* failure = std::get_if<std::string>(&ran)) co_return Reply::error(500, std::string(kTaskFailed) + *failure);
  Reply reply = std::move(std::get<Reply>(ran));
  co_return reply;
}

// After the wait: the claim that kept a named node from the call (423), else no match (409).
asio::awaitable<Reply> final_refusal(const FleetPorts& ports, const Plan& plan, CallContext& context) {
  const Call& call = plan.call;
  if (call.want.node) {
    std::optional<df::Claim> holder;
    const std::int64_t now = ports.clock->now_ms();
    {
      auto tables = ports.state->lock();
      auto& claims = tables->claims();
      auto claim = claims.find(*call.want.node);
      if (claim != claims.end() && df::claim_conflict(claims, tables->turn_queues(), plan.interactive,
                                                      plan.session_view(), *call.want.node, now))
        holder = claim->second;
    }
    if (holder) {
      co_await context.record_call(*call.want.node, "claimed", nullptr);
      co_return context.finish(Reply::error(423, held_text(*call.want.node, *holder, now, kWaitLonger)));
    }
  }
  co_await context.record_call("-", "pending", nullptr);
  co_return context.finish(Reply::error(409, std::string(kNoMatch)));
}

// Passes until a node answers or the wait ends: each picks a target (taking the automatic claim of an
// interactive call, or queueing for the named node's turn), checks the grant again and delivers in a task.
asio::awaitable<Reply> single_passes(std::shared_ptr<CallContext> context, FleetPorts ports,
                                     std::shared_ptr<const Plan> plan, std::string who, const Caller& caller) {
  const Call& call = plan->call;
  const FleetWaits waits = ports.state->waits();
  const std::optional<std::string_view> session = plan->session_view();
  std::optional<TurnPlace> place;
  if (call.want.node && plan->session && plan->interactive) place.emplace(ports.state, *call.want.node, *plan->session);
  if (call.want.node) {
    const bool seen = ports.state->lock()->seen_node(*call.want.node);
    if (!seen) {
      co_await context->record_call(*call.want.node, "unknown", nullptr);
      co_return context->finish(Reply::error(404, unknown_node_text(*call.want.node)));
    }
  }
  const auto deadline =
      std::chrono::steady_clock::now() + waits.second * static_cast<std::int64_t>(std::min(call.wait_s, kMaxWaitS));
  for (;;) {
    std::optional<std::string> picked;
    json::Value args = call.args;
    {
      const std::int64_t now = ports.clock->now_ms();
      auto tables = ports.state->lock();
      auto& claims = tables->claims();
      const df::LiveNode* node =
          df::pick_target(tables->nodes(), claims, tables->turn_queues(),
                          df::Selection{call.want, plan->grant_ptr(), plan->interactive, session, now});
      if (node) {
        picked = node->node;
        if (place) place->leave(*tables);
        if (plan->session && plan->interactive) {
          auto claim = claims.find(*picked);
          if (claim == claims.end() || !claim->second.is_live(now))
            claims.insert_or_assign(*picked, df::Claim::make_auto(*plan->session, who, now));
        }
        if (auto routed = df::hid_route(*node, call.verb == fa::Verb::invoke, call.args)) args = std::move(*routed);
      } else if (place && tables->nodes().contains(place->node()) &&
                 df::claim_conflict(claims, tables->turn_queues(), plan->interactive, session, place->node(), now)) {
        place->join(*tables, now);
      }
    }
    if (picked) {
      if (plan->grant) {
        if (auto denied = check_grant(*ports.state, *plan, *picked)) {
          if (caller.record_denial) caller.record_denial(*denied);
          co_await context->record_call(*picked, "forbidden", nullptr);
          co_return context->finish(Reply::error(403, *denied));
        }
      }
      auto job = [context, ports, node = *picked, args, plan] { return run_single(context, ports, node, args, plan); };
      auto ran = co_await in_task<std::optional<Reply>>(std::move(job), "fleet call delivery");
      if (auto* failure = std::get_if<std::string>(&ran))
        co_return Reply::error(500, std::string(kTaskFailed) + *failure);
      // None: no line after all, another pass.
      if (auto& reply = std::get<std::optional<Reply>>(ran)) co_return std::move(*reply);
    }
    // A grant revoked while its call waits ends the wait at the pass that finds it gone, not at the wait's end.
    if (plan->grant && !grant_now(*ports.state, *plan)) {
      if (caller.record_denial) caller.record_denial(std::string(kGrantRevoked));
      co_await context->record_call("-", "forbidden", nullptr);
      co_return context->finish(Reply::error(403, std::string(kGrantRevoked)));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, waits.call_pass);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return co_await final_refusal(ports, *plan, *context);
}

}  // namespace

std::optional<Reply> check_call_input(Call& call) { return check_input(call); }

std::uint64_t answer_timeout_s(const Call& call) { return std::clamp<std::uint64_t>(call.timeout_s, 1, max_timeout_s); }

std::string_view retry_hint(const Call& call) {
  // An empty id de-duplicates nothing, so it warns like a missing one.
  if (call.request_id && !call.request_id->empty()) return {};
  return " · request_id 없이 다시 부르면 두 번 실행될 수 있음";
}

std::string dropped_text(std::string_view node, std::string_view hint) {
  return fmt::format("{}: 답을 기다리다 줄이 끊겼습니다(명령은 돌았을 수 있음 — 다시 보내지 않음){}", node, hint);
}

std::string late_text(std::string_view node, std::uint64_t timeout_s, std::string_view hint) {
  return fmt::format("{}: {}초 안에 답이 없습니다(명령은 계속 돌고 있을 수 있음){}", node, timeout_s, hint);
}

std::optional<Reply> CallService::replay(const std::string& key) const {
  const std::int64_t now = ports_.clock->now_ms();
  auto tables = ports_.state->lock();
  tables->drop_done_records(now, kReplayKeepMs);
  auto cached = tables->find_record(key);
  if (!cached) {
    tables->put_record(key, CallRecord{});
    return std::nullopt;
  }
  if (!cached->done) return Reply::error(409, "같은 request_id 호출이 아직 진행 중입니다");
  if (cached->status == 200) return Reply::ok(std::move(cached->body));
  return Reply::error(cached->status, cached->body.is_string() ? cached->body.as_string() : std::string());
}

asio::awaitable<Reply> CallService::call(Call call, const Caller& caller) const {
  auto plan = std::make_shared<Plan>();
  plan->call = std::move(call);
  plan->grant = caller.grant;
  if (auto refused = check_input(plan->call)) co_return std::move(*refused);

  const std::string who = plan->grant ? "grant:" + plan->grant->subject : caller.who;
  const std::string principal = plan->grant ? "grant:" + plan->grant->subject : "op";
  if (auto refused = authorize(ports_, *plan, who, caller)) co_return std::move(*refused);

  std::optional<std::string> request_key;
  if (plan->call.request_id) {
    request_key = principal + '\x1f' + *plan->call.request_id;
    if (auto replayed = replay(*request_key)) co_return std::move(*replayed);
  }
  auto context = std::make_shared<CallContext>(ports_, who, request_key, df::audit_summary(plan->call.args),
                                               plan->call.verb);

  plan->session = caller.session;
  plan->interactive = df::is_interactive(plan->call.verb, plan->call.want.cluster);
  plan->answer_secs = answer_timeout_s(plan->call);
  plan->answer_limit = ports_.state->waits().second * static_cast<std::int64_t>(plan->answer_secs);
  std::shared_ptr<const Plan> fixed = plan;

  if (fixed->call.all) {
    Reply reply = co_await fan_out(std::move(context), ports_, fixed);
    co_return reply;
  }
  Reply reply = co_await single_passes(std::move(context), ports_, fixed, who, caller);
  co_return reply;
}

}  // namespace tavrel::app::fleet
