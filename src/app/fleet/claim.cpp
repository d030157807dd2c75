#include "app/fleet/claim.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/fleet/texts.hpp"
#include "support/core/text.hpp"

namespace tavrel::app::fleet {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;

constexpr std::uint64_t kMaxClaimWaitS = 3600;
constexpr std::uint64_t kDefaultTtlS = 120;
// The request's own fields: a caller of the route sends `wait_s` and `force`.
constexpr std::string_view kWaitOrForce = "wait_s 로 차례 기다리기, force 로 빼앗기";

}  // namespace

asio::awaitable<Reply> ClaimService::claim(ClaimReq req, std::string session, std::string who) const {
  if (!ports_.state->lock()->seen_node(req.node)) co_return Reply::error(404, unknown_node_text(req.node));
  const FleetWaits waits = ports_.state->waits();
  const auto deadline = std::chrono::steady_clock::now() +
                        waits.second * static_cast<std::int64_t>(std::min(req.wait_s, kMaxClaimWaitS));
  TurnPlace place(ports_.state, req.node, session);
  for (;;) {
    const std::int64_t now = ports_.clock->now_ms();
    std::optional<df::Claim> holder;
    json::Value view = nullptr;
    {
      auto tables = ports_.state->lock();
      auto& claims = tables->claims();
      auto& queues = tables->turn_queues();
      auto current = claims.find(req.node);
      if (current != claims.end() && current->second.is_live(now) && current->second.session != session)
        holder = current->second;
      if (!holder && !req.release && !req.force && !df::claim_held_by(claims, req.node, session, now) &&
          df::other_turn_first(queues, req.node, session, now)) {
        const df::TurnEntry& first = queues.find(req.node)->second.front();
        holder = df::Claim::make(first.session, "차례 대기", 5, now);
        holder->since_ms = first.joined_ms;
      }
      if (holder && !req.force && !req.release) {
        place.join(*tables, now);
      } else {
        place.leave(*tables);
      }
      if (!holder || req.force) {
        holder.reset();
        if (req.release) {
          claims.erase(req.node);
        } else {
          // The unsigned ttl_s counts as signed: 2^63 and above are negative, so they give the shortest claim.
          const auto ttl_s = static_cast<std::int64_t>(req.ttl_s.value_or(kDefaultTtlS));
          df::Claim claim = df::Claim::make(session, who, ttl_s, now);
          if (current != claims.end() && current->second.is_live(now) && current->second.session == session)
            claim.since_ms = current->second.since_ms;
          view = df::claim_view(claim, now);
          claims.insert_or_assign(req.node, std::move(claim));
        }
      }
    }
    if (!holder) {
      json::Value line = json::Value::object({{"force", req.force},
                                              {"node", req.node},
                                              {"ok", true},
                                              {"status", "answer"},
                                              {"ts", static_cast<long long>(now)},
                                              {"verb", req.release ? "release" : "claim"},
                                              {"what", std::string(text::take_chars(session, 8))},
                                              {"who", who}});
      if (ports_.audit) co_await ports_.audit->append(line);
      ports_.state->publish("claim", std::move(line));
      co_return Reply::ok(json::Value::object(
          {{"claim", std::move(view)}, {"node", req.node}, {"released", req.release}, {"session", session}}));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return Reply::error(423, held_text(req.node, *holder, now, kWaitOrForce));
    asio::steady_timer pause(co_await asio::this_coro::executor, waits.claim_pass);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

LiveClaims ClaimService::live_claims() const {
  LiveClaims live;
  live.at_ms = ports_.clock->now_ms();
  auto tables = ports_.state->lock();
  auto& claims = tables->claims();
  std::erase_if(claims, [&](const auto& entry) { return !entry.second.is_live(live.at_ms); });
  for (const auto& [node, claim] : claims) live.claims.emplace_back(node, claim);
  return live;
}

}  // namespace tavrel::app::fleet
