#include "adapters/api/fleet/call.hpp"

#include <chrono>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/fleet/auth.hpp"
#include "adapters/api/fleet/call_records.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/delivery.hpp"
#include "adapters/fleet/hub.hpp"
#include "domain/fleet/select.hpp"
#include "support/async/task.hpp"
#include "support/core/crypto.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_fleet::call {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;
namespace fa = domain::fleet_access;
using fleet::CallOutcome;
using fleet::FleetHub;

constexpr std::string_view kTarget = "tavrel_server::http_fleet::call";
constexpr std::int64_t kReplayKeepMs = 86'400'000;
constexpr std::uint64_t kMaxWaitS = 600;
constexpr std::size_t kMaxNodeChars = 64;
constexpr std::size_t kMaxRequestIdChars = 128;
constexpr std::string_view kHeldElsewhere = "다른 세션이 점유 중(kel claim ls)";

http::Response to_response(const Reply& reply) {
  if (reply.status == 200) return http::json_answer(200, json::write(reply.body));
  return http_api::json_error(reply.status, reply.text);
}

std::string not_seen_text(std::string_view node) { return fmt::format("{}: 이런 노드는 없습니다(본 적 없는 이름)", node); }

// Everything the passes and the delivery tasks need to know about one call.
struct Plan {
  Call call;
  std::optional<fa::Grant> grant;
  std::string token_hash;  // grant holders: to find the grant again at delivery
  std::optional<std::string> session;
  bool interactive = false;
  std::chrono::milliseconds answer_limit{0};
  std::uint64_t answer_secs = 0;
};

void renew_claims(FleetHub& hub, const Clock& clock, const std::vector<std::string>& nodes, const Plan& plan) {
  if (!plan.interactive || !plan.session) return;
  const std::int64_t now = clock.now_ms();
  auto state = hub.lock_state();
  for (const auto& node : nodes) {
    auto it = state->claims.find(node);
    if (it != state->claims.end() && it->second.is_live(now) && it->second.session == *plan.session) it->second.renew(now);
  }
}

// None when the grant still exists and allows the call on `node`, else the refusal text.
std::optional<std::string> check_grant(FleetHub& hub, const Plan& plan, const std::string& node) {
  std::optional<fa::Grant> grant;
  {
    auto state = hub.lock_state();
    for (const auto& [subject, g] : state->fleet.grants) {
      if (crypto::constant_time_equal(g.token_sha256, plan.token_hash)) {
        grant = g;
        break;
      }
    }
  }
  if (!grant) return std::string("권한 토큰이 회수됐습니다");
  return df::grant_denial(*grant, plan.call.verb, plan.call.want.cluster, plan.call.want.endpoint.value_or(0), node);
}

// The reply, or none when the node had no line (the context stays with its holders for another pass).
asio::awaitable<std::optional<Reply>> run_single(std::shared_ptr<CallContext> shared, std::shared_ptr<FleetHub> hub,
                                                 std::shared_ptr<const Clock> clock, std::string node,
                                                 json::Value args, std::shared_ptr<const Plan> plan) {
  CallContext& context = *shared;
  CallOutcome outcome = co_await fleet::call_node(*hub, node, plan->call.verb, std::move(args), plan->answer_limit);
  if (outcome.kind == CallOutcome::Kind::noline) {
    {
      auto state = hub->lock_state();
      if (auto it = state->nodes.find(node); it != state->nodes.end()) it->second.beat_ms = 0;
    }
    log::warn(kTarget, "fleet: 줄 없음, 다른 노드로", {{"node", node}});
    co_return std::nullopt;
  }
  // NOTE: one named result and no co_return inside a switch: g++ 12 mishandles both in coroutines.
  const std::string_view hint = retry_hint(plan->call);
  Reply reply;
  if (outcome.kind == CallOutcome::Kind::dropped) {
    context.record_call(node, "dropped", nullptr);
    reply = Reply::error(502, dropped_text(node, hint));
  } else if (outcome.kind == CallOutcome::Kind::late) {
    context.record_call(node, "late", nullptr);
    reply = Reply::error(504, late_text(node, plan->answer_secs, hint));
  } else {
    context.record_call(node, "answer", &outcome.answer);
    renew_claims(*hub, *clock, {node}, *plan);
    reply = Reply::ok(std::move(outcome.answer));
  }
  std::optional<Reply> end(context.finish(std::move(reply)));
  co_return end;
}

asio::awaitable<Reply> run_fan_out(std::shared_ptr<CallContext> shared, std::shared_ptr<FleetHub> hub,
                                   std::shared_ptr<const Clock> clock, std::shared_ptr<const Plan> plan) {
  CallContext& context = *shared;
  df::TargetSplit split;
  {
    const std::int64_t now = clock->now_ms();
    const fa::Grant* grant = plan->grant ? &*plan->grant : nullptr;
    auto state = hub->lock_state();
    split = df::collect_targets(state->nodes, state->claims,
                                df::Selection{plan->call.want, grant, plan->interactive, plan->session, now});
  }
  auto outcomes = std::make_shared<std::vector<CallOutcome>>(split.targets.size());
  std::vector<async::Task> deliveries;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < split.targets.size(); ++i) {
    deliveries.push_back(async::Task::spawn(
        ex,
        [hub, plan, outcomes, i, node = split.targets[i]]() -> asio::awaitable<void> {
          std::string target = node;
          json::Value args = plan->call.args;
          (*outcomes)[i] =
              co_await fleet::call_node(*hub, std::move(target), plan->call.verb, std::move(args), plan->answer_limit);
        },
        "fleet call delivery"));
  }
  for (auto& d : deliveries) co_await d.join();
  json::Array results;
  for (std::size_t i = 0; i < split.targets.size(); ++i) {
    const auto& node = split.targets[i];
    auto& outcome = (*outcomes)[i];
    const bool answered = outcome.kind == CallOutcome::Kind::answer;
    context.record_call(node, outcome.word(), answered ? &outcome.answer : nullptr);
    if (answered) {
      results.push_back(std::move(outcome.answer));
    } else {
      results.push_back(json::Value::object({{"error", outcome.text()}, {"node", node}, {"ok", false}}));
    }
  }
  for (const auto& node : split.claimed) {
    context.record_call(node, "claimed", nullptr);
    results.push_back(json::Value::object({{"error", kHeldElsewhere}, {"node", node}, {"ok", false}}));
  }
  renew_claims(*hub, *clock, split.targets, *plan);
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

std::uint32_t args_endpoint(const json::Value& args) {
  const json::Value* e = args.find("endpoint");
  if (!e || e->kind() != json::Value::Kind::u64) return 0;
  auto n = e->as_u64();
  if (!n || *n == 0 || *n > 4'294'967'295ULL) return 0;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

// ---- the call context ----

CallContext::CallContext(const http_api::ApiState& state, std::string who, std::optional<std::string> request_key,
                         json::Value what, fa::Verb verb)
    : hub_(state.fleet),
      audit_(state.fleet_audit),
      clock_(state.clock),
      who_(std::move(who)),
      request_key_(std::move(request_key)),
      what_(std::move(what)),
      verb_(verb) {}

CallContext::CallContext(CallContext&& o) noexcept
    : hub_(std::move(o.hub_)),
      audit_(std::move(o.audit_)),
      clock_(std::move(o.clock_)),
      who_(std::move(o.who_)),
      request_key_(std::move(o.request_key_)),
      what_(std::move(o.what_)),
      verb_(o.verb_),
      finished_(o.finished_),
      live_(o.live_) {
  o.live_ = false;
}

CallContext::~CallContext() {
  if (live_ && !finished_) abandon();
}

json::Value CallContext::audit_record(std::string_view node, std::string_view status, const json::Value* answer) const {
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
                              {"ts", static_cast<long long>(clock_->now_ms())},
                              {"verb", fa::verb_word(verb_)},
                              {"what", what_},
                              {"who", who_}});
}

void CallContext::record_call(std::string_view node, std::string_view status, const json::Value* answer) const {
  json::Value line = audit_record(node, status, answer);
  if (audit_) audit_->append(line);
  if (hub_) hub_->publish("call", std::move(line));
}

Reply CallContext::finish(Reply reply) {
  finished_ = true;
  if (request_key_ && hub_) {
    const std::int64_t now = clock_->now_ms();
    json::Value body = reply.status == 200 ? reply.body : json::Value(reply.text);
    auto state = hub_->lock_state();
    state->request_cache[*request_key_] =
        fleet::CachedCall{true, static_cast<std::uint16_t>(reply.status), now, std::move(body)};
  }
  return reply;
}

void CallContext::abandon() {
  if (request_key_ && hub_) {
    auto state = hub_->lock_state();
    state->request_cache.erase(*request_key_);
  }
  json::Value line = audit_record("-", "pending", nullptr);
  line["why"] = "호출자가 끊음";
  if (audit_) audit_->append(line);
  if (hub_) hub_->publish("call", std::move(line));
}

// ---- helpers ----

std::optional<Reply> request_id_cache(FleetHub& hub, const Clock& clock, const std::string& key) {
  const std::int64_t now = clock.now_ms();
  auto state = hub.lock_state();
  std::erase_if(state->request_cache,
                [&](const auto& entry) { return entry.second.done && now - entry.second.at_ms > kReplayKeepMs; });
  auto it = state->request_cache.find(key);
  if (it == state->request_cache.end()) {
    state->request_cache.emplace(key, fleet::CachedCall{});
    return std::nullopt;
  }
  const auto& cached = it->second;
  if (!cached.done) return Reply::error(409, "같은 request_id 호출이 아직 진행 중입니다");
  if (cached.status == 200) return Reply::ok(cached.body);
  return Reply::error(cached.status, cached.body.is_string() ? cached.body.as_string() : std::string());
}

std::optional<std::string> session_header(const http::Headers& headers) {
  auto value = headers.get("x-fleet-session");
  if (!value || !http::visible_ascii(*value)) return std::nullopt;
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(text::take_chars(trimmed, 80));
}

std::string who_header(const http::Headers& headers) {
  auto value = headers.get("x-fleet-who");
  if (!value || !http::visible_ascii(*value)) return "?";
  return std::string(text::take_chars(*value, 40));
}

// ---- the route ----

asio::awaitable<http::Response> post_call(const http_api::ApiState& state, http::Request& request,
                                          const http::PathParams&) {
  auto body = http_api::read_json<Call>(request);
  if (!body) co_return std::move(body.error());
  auto plan = std::make_shared<Plan>();
  plan->call = std::move(*body);
  Call& call = plan->call;

  auto auth = auth::authorize_call(state, request);
  if (auto* refused = std::get_if<auth::Refusal>(&auth)) co_return http_api::json_error(refused->status, refused->text);
  if (auto* grant = std::get_if<fa::Grant>(&auth)) plan->grant = *grant;
  auto hub = state.fleet;
  auto clock = state.clock;

  if (call.want.node && text::char_count(*call.want.node) > kMaxNodeChars) {
    co_return http_api::json_error(
        400, fmt::format("노드 이름은 {}자까지입니다({}자)", kMaxNodeChars, text::char_count(*call.want.node)));
  }
  if (call.request_id && text::char_count(*call.request_id) > kMaxRequestIdChars)
    co_return http_api::json_error(400, fmt::format("request_id 는 {}자까지입니다", kMaxRequestIdChars));
  if (call.request_id && call.request_id->empty()) call.request_id.reset();

  // The command and endpoint the call really addresses, written back for the target choice.
  if (call.verb == fa::Verb::invoke && !call.want.cluster) {
    if (const json::Value* c = call.args.find("cluster"); c && c->is_string()) call.want.cluster = c->as_string();
  }
  if (!call.want.endpoint) {
    if (std::uint32_t e = args_endpoint(call.args); e != 0) call.want.endpoint = e;
  }
  if (call.want.endpoint == 0u) call.want.endpoint.reset();

  const std::string who = plan->grant ? "grant:" + plan->grant->subject : who_header(request.headers);
  const std::string principal = plan->grant ? "grant:" + plan->grant->subject : "op";

  if (plan->grant) {
    if (auto denied = df::grant_denial(*plan->grant, call.verb, call.want.cluster, call.want.endpoint.value_or(0),
                                       call.want.node)) {
      http_api::record_denial(state, request.headers, *denied);
      std::optional<std::string_view> command;
      if (call.want.cluster) command = *call.want.cluster;
      const fa::Privilege need = fa::required_privilege(call.verb, command, call.want.endpoint.value_or(0));
      hub->publish("call", json::Value::object({{"need", fa::privilege_word(need)},
                                                {"node", call.want.node.value_or("-")},
                                                {"ok", false},
                                                {"status", "forbidden"},
                                                {"ts", static_cast<long long>(clock->now_ms())},
                                                {"verb", fa::verb_word(call.verb)},
                                                {"what", df::audit_summary(call.args)},
                                                {"who", who}}));
      co_return http_api::json_error(403, *denied);
    }
  }

  std::optional<std::string> request_key;
  if (call.request_id) {
    request_key = principal + '\x1f' + *call.request_id;
    if (auto replay = request_id_cache(*hub, *clock, *request_key)) co_return to_response(*replay);
  }
  auto context = std::make_shared<CallContext>(state, who, request_key, df::audit_summary(call.args), call.verb);

  if (plan->grant) plan->token_hash = crypto::sha256_hex(http_api::bearer_value(request.headers).value_or(""));
  plan->session = session_header(request.headers);
  plan->interactive = df::is_interactive(call.verb, call.want.cluster);
  plan->answer_secs = answer_timeout_s(call);
  plan->answer_limit = hub->timing().second * static_cast<std::int64_t>(plan->answer_secs);
  std::shared_ptr<const Plan> fixed = plan;
  std::optional<std::string_view> session;
  if (plan->session) session = *plan->session;

  if (call.all) {
    // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
    auto job = [context, hub, clock, fixed] { return run_fan_out(context, hub, clock, fixed); };
    context.reset();  // the task holds it now
    auto ran = co_await in_task<Reply>(std::move(job), "fleet fan-out");
    if (auto* failure = std::get_if<std::string>(&ran))
      co_return http_api::json_error(500, "fleet: 보내기 과제 실패: " + *failure);
    co_return to_response(std::get<Reply>(ran));
  }

  std::optional<fleet::TurnTicket> ticket;
  if (call.want.node && plan->session && plan->interactive) ticket.emplace(hub, *call.want.node, *plan->session);
  if (call.want.node) {
    bool seen = false;
    {
      auto hs = hub->lock_state();
      seen = hs->seen_node(*call.want.node);
    }
    if (!seen) {
      context->record_call(*call.want.node, "unknown", nullptr);
      co_return to_response(context->finish(Reply::error(404, not_seen_text(*call.want.node))));
    }
  }
  const auto deadline =
      std::chrono::steady_clock::now() + hub->timing().second * static_cast<std::int64_t>(std::min(call.wait_s, kMaxWaitS));
  const fa::Grant* grant = plan->grant ? &*plan->grant : nullptr;
  for (;;) {
    std::optional<std::string> picked;
    json::Value args = call.args;
    {
      const std::int64_t now = clock->now_ms();
      auto hs = hub->lock_state();
      const df::LiveNode* node = df::pick_target(hs->nodes, hs->claims, hs->turn_queues,
                                                 df::Selection{call.want, grant, plan->interactive, session, now});
      if (node) {
        picked = node->node;
        if (ticket) ticket->leave(*hs);
        if (plan->session && plan->interactive) {
          auto claim = hs->claims.find(*picked);
          if (claim == hs->claims.end() || !claim->second.is_live(now))
            hs->claims.insert_or_assign(*picked, df::Claim::make_auto(*plan->session, who, now));
        }
        if (auto routed = df::hid_route(*node, call.verb == fa::Verb::invoke, call.args)) args = std::move(*routed);
      } else if (ticket && hs->nodes.contains(ticket->node()) &&
                 df::claim_conflict(hs->claims, hs->turn_queues, plan->interactive, session, ticket->node(), now)) {
        ticket->join(*hs, now);
      }
    }
    if (picked) {
      if (plan->grant) {
        if (auto denied = check_grant(*hub, *plan, *picked)) {
          http_api::record_denial(state, request.headers, *denied);
          context->record_call(*picked, "forbidden", nullptr);
          co_return to_response(context->finish(Reply::error(403, *denied)));
        }
      }
      auto job = [context, hub, clock, node = *picked, args, fixed] {
        return run_single(context, hub, clock, node, args, fixed);
      };
      auto ran = co_await in_task<std::optional<Reply>>(std::move(job), "fleet call delivery");
      if (auto* failure = std::get_if<std::string>(&ran))
        co_return http_api::json_error(500, "fleet: 보내기 과제 실패: " + *failure);
      // None: no line after all, another pass.
      if (auto& reply = std::get<std::optional<Reply>>(ran)) co_return to_response(*reply);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, hub->timing().call_pass);
    co_await pause.async_wait(asio::use_awaitable);
  }

  if (call.want.node) {
    std::optional<df::Claim> holder;
    const std::int64_t now = clock->now_ms();
    {
      auto hs = hub->lock_state();
      auto claim = hs->claims.find(*call.want.node);
      if (claim != hs->claims.end() &&
          df::claim_conflict(hs->claims, hs->turn_queues, plan->interactive, session, *call.want.node, now))
        holder = claim->second;
    }
    if (holder) {
      context->record_call(*call.want.node, "claimed", nullptr);
      const std::int64_t left = holder->until_ms - now;
      co_return to_response(context->finish(Reply::error(
          423, fmt::format("{}: 다른 세션({} · {})이 점유 중입니다 — {}초 뒤 풀림(-W 로 더 기다리기)", *call.want.node,
                           text::take_chars(holder->session, 8), holder->who, left > 0 ? left / 1000 : 0))));
    }
  }
  context->record_call("-", "pending", nullptr);
  co_return to_response(context->finish(Reply::error(409, "조건에 맞는 살아 있는 노드가 없습니다(Pending 시간 초과)")));
}

}  // namespace tavrel::adapters::http_fleet::call
