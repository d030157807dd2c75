#include "adapters/fleet/line.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include "adapters/http/websocket/write_limit.hpp"
#include "domain/fleet/access.hpp"
#include "support/async/blocking.hpp"
#include "support/async/spawned.hpp"
#include "support/async/task.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::fleet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace df = domain::fleet;

constexpr std::string_view kTarget = "tavrel_server::adapters::fleet::line";

constexpr std::int64_t kFlapRunMs = 10'000;
constexpr std::uint32_t kFlapTolerated = 6;
constexpr std::int64_t kFlapWarnEveryMs = 60'000;

std::string error_frame(std::string_view text) {
  return json::write(json::Value::object({{"error", text}}));
}

// An integer written without fraction or exponent, 0 or more.
std::optional<std::uint64_t> plain_unsigned(const json::Value* v) {
  if (!v || v->kind() != json::Value::Kind::u64) return std::nullopt;
  return v->as_u64();
}

// A member short enough to be a kind word or a call id, parsed; none for a longer one (or none at all).
std::optional<json::Value> short_member(std::string_view text) {
  constexpr std::size_t kShort = 64;
  if (text.empty() || text.size() > kShort) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A frame's kind and call id as its text gives them, read without building the frame.
struct FrameHead {
  std::string kind;  // empty: no string "m", or no well-formed object
  std::optional<std::uint64_t> id;
};

FrameHead read_head(std::string_view text) {
  FrameHead head;
  auto members = json::member_texts(text, {"m", "id"});
  if (!members) return head;
  if (auto m = short_member((*members)[0]); m && m->is_string()) head.kind = m->as_string();
  if (auto id = short_member((*members)[1])) head.id = plain_unsigned(&*id);
  return head;
}

bool is_current(const HubState& state, const Registered& line) {
  auto current = state.lines.find(line.node);
  return current != state.lines.end() && current->second.generation == line.generation;
}

// A result frame: handed to the call waiting for its id on this line's node, if there is one (see handle_frame).
bool take_result(FleetHub& hub, const Registered& line, std::string_view text, std::optional<std::uint64_t> id,
                 const BuildRooms& rooms) {
  async::OneshotSender<NodeAnswer> answer;
  {
    auto state = hub.lock_state();
    if (!is_current(*state, line)) return false;
    if (!id) return true;
    auto pending = state->pending.find(*id);
    if (pending == state->pending.end() || pending->second.node != line.node) return true;
    answer = std::move(pending->second.answer);
    state->pending.erase(pending);
  }
  // A call that has stopped waiting would never read the frame.
  if (answer.is_closed()) return true;
  std::shared_ptr<json::BuildRoom> hold = rooms ? rooms() : nullptr;
  auto frame = hold ? json::parse(text, *hold) : json::parse(text);
  if (frame) {
    answer.send(NodeAnswer{std::move(*frame), std::move(hold)});
    return true;
  }
  // The head was read from well-formed text: only the room can refuse the frame now.
  hold.reset();
  const bool never = frame.error().kind == json::ReadError::Kind::too_large;
  log::warn(kTarget, "fleet: 노드의 답을 읽을 자리가 없어 호출에 못 읽었다고 답함",
            {{"node", line.node}, {"bytes", std::to_string(text.size())}, {"why", frame.error().message}});
  answer.send(NodeAnswer{json::Value::object({{"error", never ? kResultTooLarge : kResultNoRoom},
                                              {"id", *id},
                                              {"m", "result"},
                                              {"ok", false}}),
                         nullptr});
  return true;
}

}  // namespace

FlapVerdict flap_guard(FlapRecord& record, std::int64_t now_ms, std::int64_t old_beat_ms) {
  if (now_ms - record.last_ms > kFlapRunMs) {
    record.last_ms = now_ms;
    record.count = 1;
    return FlapVerdict::accept;
  }
  if (record.count < std::numeric_limits<std::uint32_t>::max()) ++record.count;
  record.last_ms = now_ms;
  if (record.count < kFlapTolerated || now_ms - old_beat_ms > df::kLeaseMs - 1) return FlapVerdict::accept;
  if (record.warned_ms != 0 && now_ms - record.warned_ms < kFlapWarnEveryMs) return FlapVerdict::refuse;
  record.warned_ms = now_ms;
  return FlapVerdict::refuse_warn;
}

std::optional<std::string> key_name_mismatch(const std::optional<std::string>& fixed, std::string_view claimed) {
  if (fixed && *fixed != claimed) return fixed;
  return std::nullopt;
}

std::uint32_t frame_endpoint(const json::Value& frame) {
  auto n = plain_unsigned(frame.find("endpoint"));
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*n);
}

asio::awaitable<std::variant<Registered, Refused>> admit(FleetHub& hub, const Clock& clock,
                                                        std::optional<std::string> fixed, std::string first_text) {
  auto hello = df::read_hello(first_text);
  if (!hello) co_return Refused{error_frame(hello.error())};
  const std::string& name = hello->node;
  if (!domain::fleet_access::valid_node_name(name)) {
    log::warn(kTarget, "fleet: 이름 꼴이 틀림", {{"claimed", name}});
    co_return Refused{error_frame("노드 이름은 영문, 숫자, -, _ 로 64자까지입니다")};
  }
  if (auto bound = key_name_mismatch(fixed, name)) {
    log::warn(kTarget, "fleet: 남의 이름으로 붙으려 함", {{"key", *bound}, {"claimed", name}});
    co_return Refused{error_frame("이 열쇠는 " + *bound + " 전용입니다")};
  }

  df::LiveNode fresh = df::from_hello(*hello, clock.now_ms());
  if (fresh.endpoints.size() > df::kMaxEndpoints) co_return Refused{error_frame(df::kTooManyEndpoints)};

  // The registration is one change of the hub's state: the flap guard's look and the registration hold together
  // with every other change (a node's removal cannot come between them), and the persisted part (labels seeded, a
  // removal mark gone) is saved before the line goes on. A write that fails keeps it, for the next save.
  FlapVerdict verdict = FlapVerdict::accept;
  Registered line{name, 0, std::make_shared<OutChannel>()};
  FleetHub::StateChange change;
  change.change = [&](HubState& state) {
    if (state.lines.contains(name)) {
      auto node = state.nodes.find(name);
      const std::int64_t beat = node == state.nodes.end() ? 0 : node->second.beat_ms;
      verdict = flap_guard(state.flaps[name], clock.now_ms(), beat);
      if (verdict != FlapVerdict::accept) return false;
    }
    line.generation = ++state.line_seq;
    df::LiveNode node = std::move(fresh);
    if (auto it = state.fleet.held.find(name); it != state.fleet.held.end()) node.held = it->second;
    const bool seeded = df::seed_kind_labels(state.fleet.labels, name);
    if (auto it = state.fleet.labels.find(name); it != state.fleet.labels.end()) node.labels = it->second;
    json::Array caps;
    for (const auto& c : node.caps) caps.emplace_back(c);
    hub.publish("up", json::Value::object({{"node", name}, {"os", node.os}, {"caps", json::Value(std::move(caps))}}));
    state.nodes.insert_or_assign(name, std::move(node));
    state.lines.insert_or_assign(name, LineHandle{line.generation, std::make_shared<OutQueue>(line.queue)});
    if (auto it = state.down_since.find(name); it != state.down_since.end()) state.down_since.erase(it);
    const bool unremoved = df::unmark_removed(state.fleet, name);
    if (state.fleet.desired.contains(name)) hub.signal_reconcile();
    return seeded || unremoved;
  };
  try {
    co_await hub.change_state(std::move(change));
  } catch (...) {
    // Cut off while its registration was written (the line's session cancelled): no session would ever read or end
    // the line it registered, so it ends here.
    if (line.generation != 0) end_line(hub, clock, line);
    throw;
  }
  if (verdict != FlapVerdict::accept) {
    if (verdict == FlapVerdict::refuse_warn)
      log::warn(kTarget, "fleet: 같은 이름으로 두 군데서 번갈아 붙어 뒤에 온 쪽을 돌려보낸다", {{"node", name}});
    co_return Refused{error_frame(name + " 이름으로 다른 에이전트가 이미 붙어 있습니다")};
  }
  log::info(kTarget, "fleet: 붙음", {{"node", name}});
  co_return line;
}

bool handle_frame(FleetHub& hub, const Clock& clock, const Registered& line, std::string_view text,
                  const BuildRooms& rooms) {
  const FrameHead head = read_head(text);
  if (head.kind == "result") return take_result(hub, line, text, head.id, rooms);
  // Any other frame above kMaxFrame is refused by its size, unparsed (a parsed value takes many times its text's
  // bytes).
  const bool oversized = text.size() > kMaxFrame;
  json::Value frame;
  if (!oversized) {
    auto parsed = json::parse(text);
    if (!parsed) return true;
    frame = std::move(*parsed);
  }
  const std::int64_t now = clock.now_ms();
  auto state = hub.lock_state();
  if (!is_current(*state, line)) return false;
  if (oversized) {
    line.queue->try_send(OutFrame{error_frame(kFrameTooLarge)});
    return true;
  }
  const json::Value* m = frame.find("m");
  if (!m || !m->is_string()) return true;
  const std::string& kind = m->as_string();
  auto node = state->nodes.find(line.node);
  df::LiveNode* live = node == state->nodes.end() ? nullptr : &node->second;

  if (kind == "beat") {
    if (!live) return true;
    live->beat_ms = now;
    if (const json::Value* taints = frame.find("taints"); taints && taints->is_array()) {
      live->taints.clear();
      for (const auto& t : taints->as_array())
        if (t.is_string()) live->taints.push_back(t.as_string());
    }
  } else if (kind == "attr") {
    const std::uint32_t endpoint = frame_endpoint(frame);
    const json::Value* attrs = frame.find("attrs");
    if (live && attrs && attrs->is_object()) {
      live->beat_ms = now;
      if (auto refused = df::store_node_map(*live, endpoint, attrs->as_object())) {
        line.queue->try_send(OutFrame{error_frame(*refused)});
        return true;
      }
      json::Value event = json::Value::object({{"node", line.node}, {"attrs", *attrs}});
      if (endpoint != 0) event["endpoint"] = endpoint;
      hub.publish("attr", std::move(event));
    }
    if (state->fleet.desired.contains(line.node)) hub.signal_reconcile();
  } else if (kind == "endpoints") {
    std::vector<df::EndpointInfo> list;
    if (const json::Value* given = frame.find("endpoints")) {
      if (auto read = df::read_endpoints(*given)) list = std::move(*read);
    }
    if (!live) return true;
    if (auto refused = df::set_endpoints(*live, std::move(list))) {
      line.queue->try_send(OutFrame{error_frame(*refused)});
      return true;
    }
    hub.publish("endpoints", json::Value::object({{"node", line.node}, {"endpoints", df::endpoints_value(live->endpoints)}}));
  }
  return true;
}

void end_line(FleetHub& hub, const Clock& clock, const Registered& line) {
  {
    auto state = hub.lock_state();
    hub.detach(*state, line.node, line.generation, clock.now_ms());
  }
  log::info(kTarget, "fleet: 끊김", {{"node", line.node}});
}

namespace {

// Whether a queued frame is still wanted: any frame but a call frame whose call has ended.
bool still_wanted(FleetHub& hub, const OutFrame& frame) {
  if (frame.call == 0) return true;
  return hub.lock_state()->pending.contains(frame.call);
}

void drop_socket(WebSocket& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).close(ignored);
}

// Sends the out-queue's frames; once it has closed and drained, a close frame. A write (frame or close) that has
// not finished within the hub's write timing drops the socket. Its end stops the reading side.
// `taken_back`: closed once the line's credential is taken back (null: it never is); the queue is closed then too,
// and what it still holds is dropped.
asio::awaitable<void> write_frames(WebSocket& ws, FleetHub& hub, std::shared_ptr<OutChannel> queue,
                                   std::shared_ptr<async::Channel<bool>> taken_back) {
  http::WriteLimit limit(co_await asio::this_coro::executor);
  auto watch = [&] { limit.arm(hub.timing().write, [&ws] { drop_socket(ws); }); };
  auto done = [&] { limit.let_go(); };
  for (;;) {
    auto frame = co_await queue->receive();
    const bool revoked = taken_back && taken_back->is_closed();
    if (!frame || revoked) {
      const websocket::close_reason reason =
          revoked ? websocket::close_reason(websocket::close_code::policy_error, std::string(token_guard::kRevokedReason))
                  : websocket::close_reason();
      watch();
      co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
      done();
      break;
    }
    if (!still_wanted(hub, *frame)) continue;
    ws.text(true);
    watch();
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame->text), asio::as_tuple(asio::use_awaitable));
    done();
    if (ec) break;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).cancel(ignored);
}

asio::awaitable<void> read_frames(WebSocket& ws, FleetHub& hub, const Clock& clock, const Registered& line,
                                  const BuildRooms& rooms) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!ws.got_text()) continue;
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    bool keep = true;
    if (text.size() > kMaxFrame) {
      // Run to its end whatever happens to the line meanwhile: it reads the buffer.
      auto job = [&hub, &clock, &line, text, &rooms] { return handle_frame(hub, clock, line, text, rooms); };
      keep = co_await async::on_blocking_pool_to_end(std::move(job));
    } else {
      keep = handle_frame(hub, clock, line, text, rooms);
    }
    if (!keep) co_return;
    // A large frame's room goes back at once rather than staying with the line until it ends.
    if (buffer.capacity() > kMaxFrame) buffer.shrink_to_fit();
  }
}

// Closes the line's queue once its credential is taken back (the writer then closes the socket).
asio::awaitable<void> close_when_taken_back(std::shared_ptr<async::Channel<bool>> taken_back,
                                            std::shared_ptr<OutChannel> queue) {
  auto executor = co_await asio::this_coro::executor;
  auto [ec] = co_await taken_back->async_closed(asio::bind_executor(executor, asio::as_tuple(asio::use_awaitable)));
  if (!ec) queue->close();
}

}  // namespace

asio::awaitable<void> run_line(WebSocket& ws, std::shared_ptr<FleetHub> hub, std::shared_ptr<const Clock> clock,
                               std::optional<std::string> fixed, BuildRooms rooms,
                               std::optional<token_guard::Revocable> revocable) {
  using namespace asio::experimental::awaitable_operators;
  ws.read_message_max(kMaxHello);
  // A control frame before the Hello ends the line without a word, at once: the socket closes before the stream
  // can answer a ping, and the read fails.
  bool control_first = false;
  ws.control_callback([&](websocket::frame_type, beast::string_view) {
    control_first = true;
    drop_socket(ws);
  });
  beast::flat_buffer buffer;
  bool late = false;
  {
    // A line that has not sent its Hello within the hub's hello timing is closed.
    asio::steady_timer deadline(co_await asio::this_coro::executor, hub->timing().hello);
    deadline.async_wait([&ws, &late](boost::system::error_code ec) {
      if (ec) return;
      late = true;
      drop_socket(ws);
    });
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    deadline.cancel();
    ws.control_callback();
    if (ec || control_first || late || !ws.got_text()) {
      drop_socket(ws);
      co_return;
    }
  }
  ws.read_message_max(kMaxResult);
  std::string first(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto admitted = co_await admit(*hub, *clock, std::move(fixed), std::move(first));
  if (auto* refused = std::get_if<Refused>(&admitted)) {
    if (!refused->frame.empty()) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(refused->frame), asio::as_tuple(asio::use_awaitable));
    }
    drop_socket(ws);
    co_return;
  }
  const Registered line = std::get<Registered>(std::move(admitted));
  // However the session ends (its reads end, or the hub stops), the node comes off the hub.
  struct EndOnExit {
    FleetHub& hub;
    const Clock& clock;
    const Registered& line;
    ~EndOnExit() { end_line(hub, clock, line); }
  } end{*hub, *clock, line};
  std::shared_ptr<async::Channel<bool>> taken_back = revocable ? revocable->ended : nullptr;
  async::Task revoking;
  if (taken_back) {
    revoking = async::Task::spawn(co_await asio::this_coro::executor, close_when_taken_back(taken_back, line.queue),
                                  "fleet line revocation watch");
  }
  auto reading = read_frames(ws, *hub, *clock, line, rooms);
  auto writing = write_frames(ws, *hub, line.queue, taken_back);
  try {
    co_await (async::whole_body(std::move(reading)) || async::whole_body(std::move(writing)));
  } catch (...) {
    revoking.abort();
    throw;
  }
  revoking.abort();
  drop_socket(ws);
}

}  // namespace tavrel::adapters::fleet
