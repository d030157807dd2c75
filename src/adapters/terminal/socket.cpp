#include "adapters/terminal/socket.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "adapters/http/websocket/write_limit.hpp"
#include "support/async/channel.hpp"
#include "support/async/spawned.hpp"
#include "support/async/task.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::terminal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using app::terminal::TermAttach;
using app::terminal::TermEvent;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kClosedNotice = R"({"t":"closed"})";
constexpr std::string_view kEndedNotice = R"({"t":"ended"})";
// The most a write to the socket of a closed session may take.
constexpr std::chrono::milliseconds kClosingWriteLimit{1000};

std::string_view state_word(domain::TermState s) {
  switch (s) {
    case domain::TermState::starting: return "starting";
    case domain::TermState::running: return "running";
    case domain::TermState::detached: return "detached";
    case domain::TermState::exited: return "exited";
    case domain::TermState::closed: return "closed";
  }
  return "closed";
}

}  // namespace

asio::awaitable<void> read_client(std::shared_ptr<Ws> ws, std::shared_ptr<async::Channel<ClientMessage>> out,
                                  std::size_t limit) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.consume(buffer.size());
    bool too_long = false;
    boost::system::error_code failed;
    do {
      auto [ec, n] =
          co_await ws->async_read_some(buffer, limit + 1 - buffer.size(), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        failed = ec;
        break;
      }
      too_long = buffer.size() > limit;
    } while (!too_long && !ws->is_message_done());
    if (failed) break;
    ClientMessage message{ws->got_binary(), too_long, too_long ? std::string() : beast::buffers_to_string(buffer.data())};
    if (!co_await out->send(std::move(message)) || too_long) break;
  }
  out->close();
}

namespace {

class SocketLoop {
 public:
  SocketLoop(std::shared_ptr<Ws> ws, TermAttach attach, std::shared_ptr<app::terminal::TerminalService> service,
             SocketTimings timings, std::shared_ptr<HubStop> stop, std::optional<token_guard::Revocable> revocable)
      : ws_(std::move(ws)),
        attach_(std::move(attach)),
        timings_(timings),
        stop_(std::move(stop)),
        revocable_(std::move(revocable)),
        taken_back_(revocable_ ? revocable_->ended : std::make_shared<HubStop>(1)),
        service_holder_(std::move(service)),
        service_(*service_holder_),
        cursor_(attach_.replay_start + attach_.replay.size()),
        input_limit_(service_.config().input_limit) {}

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    auto client = std::make_shared<async::Channel<ClientMessage>>(1);
    async::Task reader = async::Task::spawn(
        executor, read_client(ws_, client, static_cast<std::size_t>(input_limit_)), "terminal socket reader");
    // A closed session closes its viewers' feeds, and the hub's stop closes them all: from then on each write has
    // only a short while, and a write then held up by its client is cut once it has had that while.
    async::Task closing =
        async::Task::spawn(executor, watch_closing(ws_, attach_.feed, writes_), "terminal socket close watch");
    async::Task stopping = async::Task::spawn(executor, watch_closing(ws_, stop_, writes_), "terminal socket stop watch");
    async::Task revoking =
        async::Task::spawn(executor, watch_closing(ws_, taken_back_, writes_), "terminal socket revocation watch");
    try {
      co_await greet();
      if (alive_) co_await stream(*client);
    } catch (const std::exception&) {
      alive_ = false;  // aborted with the hub: the viewer is detached below all the same
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
    reader.abort();
    closing.abort();
    stopping.abort();
    revoking.abort();
    attach_.lease.reset();  // detaches the viewer
  }

 private:
  // What the loop's writes and the close watch share; the watch may outlive the loop by a moment.
  struct Writes {
    bool writing = false;     // a write is in flight
    std::uint64_t count = 0;  // the writes begun so far
    bool closing = false;     // the session has closed this viewer's feed, or the hub stops
  };

  std::chrono::milliseconds write_limit() const {
    const auto limit = timings_.write_limit;
    return writes_->closing ? std::min<std::chrono::milliseconds>(limit, kClosingWriteLimit) : limit;
  }

  // Once `latch` closes (the session closed this viewer's feed, or the hub stops), each write from then on has the
  // closing limit, and so has the one under way: it is cut if it has not ended by then. (A write seen in flight may
  // be one whose bytes are out already and whose end has not been handled yet: cutting it at once would lose the
  // closed notice and the close that follow it.)
  template <class T>
  static asio::awaitable<void> watch_closing(std::shared_ptr<Ws> ws, std::shared_ptr<async::Channel<T>> latch,
                                             std::shared_ptr<Writes> writes) {
    auto executor = co_await asio::this_coro::executor;
    auto [ec] = co_await latch->async_closed(asio::bind_executor(executor, asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return;
    writes->closing = true;
    if (!writes->writing) co_return;
    const std::uint64_t write = writes->count;
    asio::steady_timer timer(executor, kClosingWriteLimit);
    auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (tec || !writes->writing || writes->count != write) co_return;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }

  bool hub_stopping() const { return stop_->is_closed(); }
  // The credential the socket was opened with has been taken back: the watch said so, or the check before acting
  // on the client's behalf finds it no longer holds.
  bool taken_back() const { return taken_back_->is_closed(); }
  bool still_held() {
    if (revocable_ && revocable_->holds && !revocable_->holds()) taken_back_->close();
    return !taken_back();
  }
  // What was gathered stays unsent, and the close says why.
  void close_as_taken_back() {
    batch_.clear();
    notices_.clear();
    close_frame_ = websocket::close_reason(websocket::close_code::policy_error, std::string(token_guard::kRevokedReason));
  }

  // One write (`write` starts it and gives its error), within the write limit; a failed one ends the loop.
  template <class Write>
  asio::awaitable<void> write_within(Write write) {
    if (!alive_) co_return;
    // A write that outlasts its limit closes the socket: the write then fails and the loop ends.
    http::WriteLimit limit(co_await asio::this_coro::executor);
    limit.arm(write_limit(), [ws = ws_] {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws).close(ignored);
    });
    writes_->writing = true;
    ++writes_->count;
    boost::system::error_code ec = co_await write();
    writes_->writing = false;
    if (ec) alive_ = false;
  }

  asio::awaitable<void> send(std::string_view bytes, bool binary) {
    co_await write_within([&]() -> asio::awaitable<boost::system::error_code> {
      ws_->binary(binary);
      auto [ec, n] = co_await ws_->async_write(asio::buffer(bytes.data(), bytes.size()),
                                                asio::as_tuple(asio::use_awaitable));
      co_return ec;
    });
  }

  asio::awaitable<void> greet() {
    co_await send(hello_notice(attach_), false);
    if (attach_.gap) co_await send(gap_notice(attach_.since, attach_.ring_start), false);
    std::string_view replay(attach_.replay);
    while (alive_ && !replay.empty() && !hub_stopping()) {
      std::size_t n = std::min(replay.size(), kBatchBytes);
      co_await send(replay.substr(0, n), true);
      replay.remove_prefix(n);
    }
    attach_.replay = std::string();
  }

  void catch_up() {
    auto read = service_.read_since(*attach_.session, cursor_);
    if (read.status == app::terminal::TermReplay::Status::ahead) return;
    if (read.status == app::terminal::TermReplay::Status::gap) notices_.push_back(gap_notice(cursor_, read.ring_start));
    batch_ += read.replay;
    cursor_ = read.replay_start + read.replay.size();
  }

  // One event of the feed; false for the closed event (flush at once).
  bool handle(const TermEvent& event) {
    switch (event.kind) {
      case TermEvent::Kind::output: {
        const std::uint64_t end = event.offset + event.bytes->size();
        if (event.offset <= cursor_) {
          if (end > cursor_) batch_.append(*event.bytes, static_cast<std::size_t>(cursor_ - event.offset));
          cursor_ = std::max(cursor_, end);
        } else {
          catch_up();  // output was missed; the event's own bytes are in the ring
        }
        return true;
      }
      case TermEvent::Kind::size: notices_.push_back(size_notice(event.cols, event.rows)); return true;
      case TermEvent::Kind::exit: notices_.push_back(exit_notice(event.code)); return true;
      case TermEvent::Kind::closed:
        notices_.emplace_back(kClosedNotice);
        close_frame_ = websocket::close_reason(websocket::close_code::normal, std::string(kClosedReason));
        return false;
    }
    return true;
  }

  asio::awaitable<void> flush() {
    if (hub_stopping()) {
      // The hub goes away: what was gathered stays unsent, and the close says why.
      batch_.clear();
      notices_.clear();
      close_frame_ = websocket::close_reason(websocket::close_code::going_away, std::string(kGoingAwayReason));
    }
    if (!batch_.empty()) co_await send(batch_, true);
    batch_.clear();
    for (const auto& notice : notices_) co_await send(notice, false);
    notices_.clear();
    if (close_frame_) {
      auto reason = *close_frame_;
      co_await write_within([&]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await ws_->async_close(reason, asio::as_tuple(asio::use_awaitable));
        co_return ec;
      });
      alive_ = false;
    }
  }

  asio::awaitable<void> on_client(ClientMessage message) {
    // Whatever reaches the program (a keystroke, a resize and its SIGWINCH) is let through only while the
    // credential the socket was opened with still holds.
    if (message.too_long) {
      close_frame_ = websocket::close_reason(websocket::close_code::too_big, std::string(kTooLongReason));
    } else if (!still_held()) {
      close_as_taken_back();
    } else if (!message.binary) {
      if (auto size = resize_request(message.data)) {
        service_.resize(attach_.session, attach_.viewer, size->cols, size->rows);
      }
    } else if (message.data.size() > input_limit_) {
      close_frame_ = websocket::close_reason(websocket::close_code::too_big, std::string(kTooLongReason));
    } else {
      bool taken = co_await service_.write_input(attach_.session, attach_.viewer, std::move(message.data));
      if (!taken) notices_.emplace_back(kEndedNotice);
    }
    co_await flush();
  }

  // The waits of the loop put what they take into the loop's own slots, so a wait that loses the race to
  // another (and is cancelled as it takes its value) loses nothing.
  template <class T>
  static asio::awaitable<void> take(async::Channel<T>& channel, std::optional<T>& slot, bool& ended) {
    try {
      auto value = co_await channel.receive();
      if (value) {
        slot = std::move(value);
      } else {
        ended = true;
      }
    } catch (const boost::system::system_error&) {
      // cancelled: another wait came first
    }
  }

  static asio::awaitable<void> tick(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  asio::awaitable<void> stream(async::Channel<ClientMessage>& client) {
    const auto& t = timings_;
    auto next_catch_up = Clock::now();
    auto next_ping = Clock::now() + t.ping_every;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto& feed = *attach_.feed;
    std::optional<TermEvent> event;
    std::optional<ClientMessage> message;
    std::optional<bool> never;  // the stop carries no value
    bool feed_ended = false, client_ended = false, stop_seen = false;
    std::optional<bool> never_back;  // nor does the revocation
    bool back_seen = false;
    while (alive_) {
      if (hub_stopping()) {
        co_await flush();  // the close frame alone
        break;
      }
      if (taken_back()) {
        close_as_taken_back();
        co_await flush();
        break;
      }
      const auto now = Clock::now();
      if (!event && !message && !feed_ended && !client_ended && now < next_catch_up && now < next_ping) {
        timer.expires_at(std::min(next_catch_up, next_ping));
        co_await (async::whole_body(async::whole_body(take(feed, event, feed_ended)) ||
                                      async::whole_body(take(client, message, client_ended))) ||
                  async::whole_body(async::whole_body(async::whole_body(take(*stop_, never, stop_seen)) ||
                                                        async::whole_body(take(*taken_back_, never_back, back_seen))) ||
                                      async::whole_body(tick(timer))));
        continue;
      }
      if (event) {
        TermEvent first = std::move(*event);
        event.reset();
        bool more = handle(first);
        while (more && batch_.size() < kBatchBytes) {
          auto next = feed.try_receive();
          if (!next) break;
          more = handle(*next);
        }
        co_await flush();
      } else if (message) {
        ClientMessage m = std::move(*message);
        message.reset();
        co_await on_client(std::move(m));
      } else if (feed_ended || client_ended) {
        // The session dropped this viewer's feed, or the client closed, failed or went away.
        alive_ = false;
      } else {
        if (now >= next_catch_up) {
          if (attach_.session->output_end() > cursor_) catch_up();
          next_catch_up = now + t.catch_up_every;
          co_await flush();
        }
        if (alive_ && now >= next_ping) {
          co_await write_within([&]() -> asio::awaitable<boost::system::error_code> {
            auto [ec] = co_await ws_->async_ping({}, asio::as_tuple(asio::use_awaitable));
            co_return ec;
          });
          next_ping = now + t.ping_every;
          co_await flush();
        }
      }
    }
  }

  std::shared_ptr<Ws> ws_;
  TermAttach attach_;
  const SocketTimings timings_;
  const std::shared_ptr<HubStop> stop_;
  const std::optional<token_guard::Revocable> revocable_;
  const std::shared_ptr<HubStop> taken_back_;  // the revocable's end, or one that never closes
  const std::shared_ptr<app::terminal::TerminalService> service_holder_;
  app::terminal::TerminalService& service_;
  std::uint64_t cursor_;
  const std::uint64_t input_limit_;
  std::string batch_;
  std::vector<std::string> notices_;
  std::optional<websocket::close_reason> close_frame_;
  bool alive_ = true;
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
};

}  // namespace

boost::asio::awaitable<void> run_viewer_socket(std::shared_ptr<Ws> ws, app::terminal::TermAttach attach,
                                               std::shared_ptr<app::terminal::TerminalService> service,
                                               SocketTimings timings, std::shared_ptr<HubStop> stop,
                                               std::optional<token_guard::Revocable> revocable) {
  SocketLoop loop(std::move(ws), std::move(attach), std::move(service), timings, std::move(stop),
                  std::move(revocable));
  co_await loop.run();
}

std::string hello_notice(const TermAttach& attach) {
  using std::to_string;
  return R"({"cols":)" + to_string(attach.cols) + R"(,"offset":)" +
         to_string(attach.replay_start + attach.replay.size()) + R"(,"rows":)" + to_string(attach.rows) +
         R"(,"start":)" + to_string(attach.replay_start) + R"(,"state":")" + std::string(state_word(attach.state)) +
         R"(","t":"hello","v":")" + std::string(kSubprotocol) + R"("})";
}

std::string gap_notice(std::uint64_t from, std::uint64_t to) {
  return R"({"from":)" + std::to_string(from) + R"(,"t":"gap","to":)" + std::to_string(to) + "}";
}

std::string size_notice(std::uint16_t cols, std::uint16_t rows) {
  return R"({"cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + R"(,"t":"size"})";
}

std::string exit_notice(std::int32_t code) { return R"({"code":)" + std::to_string(code) + R"(,"t":"exit"})"; }

std::optional<app::terminal::TerminalService::Size> resize_request(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* t = parsed->find("t");
  if (!t || !t->is_string() || t->as_string() != "resize") return std::nullopt;
  auto number = [&](std::string_view key, std::uint64_t fallback) {
    const json::Value* v = parsed->find(key);
    if (!v || !v->is_integer()) return fallback;
    return v->as_u64().value_or(fallback);
  };
  return domain::clamp_term_size(number("cols", 80), number("rows", 24));
}

}  // namespace tavrel::adapters::terminal
