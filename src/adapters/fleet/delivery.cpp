#include "adapters/fleet/delivery.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/spawned.hpp"

namespace tavrel::adapters::fleet {

std::string_view CallOutcome::word() const {
  switch (kind) {
    case Kind::answer: return "answer";
    case Kind::noline: return "noline";
    case Kind::dropped: return "dropped";
    case Kind::late: return "late";
  }
  return "noline";
}

std::string_view CallOutcome::text() const {
  switch (kind) {
    case Kind::answer: return "";
    case Kind::noline: return "줄 없음";
    case Kind::dropped: return "답을 기다리다 줄이 끊김";
    case Kind::late: return "응답 시간 초과";
  }
  return "";
}

boost::asio::awaitable<CallOutcome> call_node(FleetHub& hub, std::string node, domain::fleet_access::Verb verb,
                                              json::Value args, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = async::oneshot<NodeAnswer>();
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<OutChannel> queue;
  {
    auto state = hub.lock_state();
    id = ++state->line_seq;
    auto line = state->lines.find(node);
    if (line == state->lines.end()) co_return CallOutcome{CallOutcome::Kind::noline, {}};
    json::Value frame = json::Value::object({{"args", std::move(args)}, {"id", id}, {"verb", domain::fleet_access::verb_word(verb)}});
    if (!line->second.out->try_send(OutFrame{json::write(frame), id})) co_return CallOutcome{CallOutcome::Kind::noline, {}};
    generation = line->second.generation;
    queue = line->second.out->channel();
    state->pending.emplace(id, PendingCall{node, std::move(tx), generation});
    if (auto it = state->nodes.find(node); it != state->nodes.end()) ++it->second.inflight;
  }
  // However the wait ends (an answer, the time limit, the line's end, the caller letting go), the call leaves
  // the hub: its pending slot, its frame if still queued (of no use now), and its count on the line that carried it.
  struct Release {
    FleetHub& hub;
    const std::string& node;
    std::uint64_t id;
    std::uint64_t generation;
    std::shared_ptr<OutChannel> queue;
    ~Release() {
      auto state = hub.lock_state();
      state->pending.erase(id);
      queue->forget(id);
      // Only the line that carried the call counts it: a newer line of the name started from 0.
      auto line = state->lines.find(node);
      auto record = state->nodes.find(node);
      if (line != state->lines.end() && line->second.generation == generation && record != state->nodes.end() &&
          record->second.inflight > 0)
        --record->second.inflight;
    }
  };
  std::variant<std::optional<NodeAnswer>, std::monostate> waited;
  std::chrono::steady_clock::duration elapsed{};
  {
    Release release{hub, node, id, generation, std::move(queue)};
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto answer_wait = rx.recv();
    auto time_limit = timer.async_wait(asio::use_awaitable);
    waited = co_await (async::whole_body(std::move(answer_wait)) || async::whole_body(std::move(time_limit)));
    elapsed = std::chrono::steady_clock::now() - start;
  }
  if (waited.index() == 1) co_return CallOutcome{CallOutcome::Kind::late, {}};
  auto& answer = std::get<0>(waited);
  if (!answer) co_return CallOutcome{CallOutcome::Kind::dropped, {}};
  json::Value out = std::move(answer->frame);
  // Taken: what reading the frame built no longer counts against the body budget.
  answer->hold.reset();
  if (!out.is_object()) out = json::Value::object();
  out["node"] = json::Value(node);
  out["rtt_ms"] = std::chrono::duration<double, std::milli>(elapsed).count();
  co_return CallOutcome{CallOutcome::Kind::answer, std::move(out)};
}

}  // namespace tavrel::adapters::fleet
