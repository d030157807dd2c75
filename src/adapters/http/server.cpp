#include "adapters/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "adapters/http/answer_head.hpp"
#include "adapters/http/body_budget.hpp"
#include "adapters/http/caller_watch.hpp"
#include "adapters/http/caps/head_meter.hpp"
#include "adapters/http/http2_server.hpp"
#include "adapters/http/coding.hpp"
#include "adapters/http/draining_reads.hpp"
#include "adapters/http/sse.hpp"
#include "support/async/task.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http::server";
// At a stop, how long an event stream may still take to write what it is writing and its end. A reader that does
// not take them by then (the hub's stop has given the streams their time already) has its stream ended where it
// stands: the connection closes.
constexpr std::chrono::milliseconds kStreamWriteAtStop{250};
// What is read and dropped of a refused body before its connection closes (drain).
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTime{30'000};
constexpr std::chrono::milliseconds kDrainGap{2'000};

// One open connection, as the graceful stop and the connection policy see it. Fields are touched on the
// connection's executor only: its single-threaded loop, or a strand of the acceptor's loop when no connection loops
// were given.
class Deadline;

struct Conn final : ConnectionPolicy::Holder, std::enable_shared_from_this<Conn> {
  explicit Conn(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  tcp::socket* socket = nullptr;
  bool idle = true;  // waiting for the next request's head
  bool reading_body = false;  // reading a request's body: a stop closes it, as an idle one
  std::shared_ptr<Http2Connection> h2;  // set while the connection speaks HTTP/2
  std::shared_ptr<EventStream> stream;  // set while the connection writes an event stream
  std::weak_ptr<Deadline> stream_deadline;  // the deadline of that stream's writes
  async::Task session;                  // the connection's coroutine; set on its executor before it runs
  ConnectionPolicy::Seat seat;          // its seat among the capped connections
  bool shed = false;                    // gave its seat up to a newer connection: closes
  std::optional<std::uint32_t> uid;     // the user owning the peer's socket, looked up at accept (loopback only)

  // ConnectionPolicy::Holder: on its own executor, one waiting for a request closes at once (HTTP/2: one without a
  // request under way); one whose request came in as it was picked finishes that request first (HTTP/2: its
  // streams, after a GOAWAY).
  void close_shed() override {
    asio::post(executor, [self = shared_from_this()] {
      self->shed = true;
      if (self->h2) {
        self->h2->close_shed();
      } else if (self->idle && self->socket) {
        boost::system::error_code ignored;
        self->socket->close(ignored);
      }
    });
  }
};

// Ends of a connection that need no log line: the client left, a deadline passed, the server stopped.
bool benign(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == beast::error::timeout ||
         ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
}

void log_end(const boost::system::error_code& ec, std::string_view what) {
  if (!ec || benign(ec)) return;
  log::debug(kTarget, "연결을 닫는다", {{"what", what}, {"error", ec.message()}});
}

// Counts a request as in flight until released.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::size_t>& n) : n_(&n) { ++*n_; }
  ~InFlight() { release(); }
  InFlight(InFlight&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  void release() {
    if (n_) --*n_;
    n_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* n_;
};

// The deadline of a connection's current read or write. Moving it is a plain store: one timer per connection
// wakes at the time it last saw and sleeps again when the deadline has moved on, so a request on a busy
// keep-alive connection costs no timer operations. Past the deadline the socket is closed, which ends the
// pending operation. Used on the connection's executor only.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(asio::any_io_executor ex, tcp::socket& socket, std::chrono::milliseconds recheck)
      : timer_(std::move(ex)), socket_(&socket), recheck_(recheck) {}

  void after(std::chrono::milliseconds d) {
    at_ = std::min(Clock::now() + d, last_);
    if (at_ < armed_) arm(at_);
  }
  void never() {
    at_ = last_;
    if (at_ < armed_) arm(at_);
  }
  // No deadline set from now on passes `when`: the connection is closed by then, whatever it is doing.
  void end_by(Clock::time_point when) {
    last_ = std::min(last_, when);
    if (at_ > last_) at_ = last_;
    if (at_ < armed_) arm(at_);
  }
  bool expired() const { return expired_; }
  // Ends the watch; the socket is not touched again (it may be handed on or destroyed).
  void stop() {
    socket_ = nullptr;
    ++generation_;
    timer_.cancel();
  }
  void start() { arm(Clock::now() + recheck_); }

 private:
  void arm(Clock::time_point when) {
    armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), gen = ++generation_](boost::system::error_code) {
      if (gen == self->generation_) self->fired();
    });
  }

  void fired() {
    if (!socket_) return;
    auto now = Clock::now();
    if (now < at_) {
      // Without a deadline the timer still wakes now and then, so that a deadline set later is seldom
      // earlier than the time the timer is armed for.
      arm(at_ == Clock::time_point::max() ? now + recheck_ : at_);
      return;
    }
    expired_ = true;
    armed_ = Clock::time_point::max();
    boost::system::error_code ignored;
    socket_->close(ignored);
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  std::chrono::milliseconds recheck_;
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point last_ = Clock::time_point::max();  // end_by's
  Clock::time_point armed_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
  bool expired_ = false;
};

using DeadlinePtr = std::shared_ptr<Deadline>;

// Lets an event stream's producer write its chunks straight to the socket of a plain HTTP/1.1 connection (see
// DirectWriter). The socket is in non-blocking mode: a write takes what the send buffer has room for.
class SocketDirectWriter final : public DirectWriter {
 public:
  SocketDirectWriter(tcp::socket& socket, asio::any_io_executor executor)
      : socket_(&socket), executor_(std::move(executor)) {}
  bool here() const override { return async::runs_alone_here(executor_); }
  std::size_t write_some(std::span<const asio::const_buffer> parts, boost::system::error_code& ec) override {
    return socket_->write_some(parts, ec);
  }

 private:
  tcp::socket* socket_;
  asio::any_io_executor executor_;
};

// Ends a deadline's watch when the scope ends.
class StopOnExit {
 public:
  explicit StopOnExit(DeadlinePtr d) : d_(std::move(d)) {}
  ~StopOnExit() { d_->stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  DeadlinePtr d_;
};

// What an operation that failed because its deadline passed reports.
boost::system::error_code deadline_error(const Deadline& deadline, boost::system::error_code ec) {
  if (ec && deadline.expired()) return beast::error::timeout;
  return ec;
}

// The Content-Length a request's head announced, also when its head was refused for announcing more than the body
// limit (the parser then holds the fields but not the length).
std::optional<std::uint64_t> announced_length(const bhttp::request_parser<bhttp::string_body>& parser) {
  if (parser.is_header_done()) {
    if (auto length = parser.content_length()) return *length;
    return std::nullopt;
  }
  const auto text = parser.get()[bhttp::field::content_length];
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Whether a request's head frames it soundly: a Transfer-Encoding only on HTTP/1.1 and only when it ends in
// chunked (otherwise the body's length cannot be known), and exactly one Host (at most one on HTTP/1.0).
bool framing_sound(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& msg = parser.get();
  const bool http11 = msg.version() >= 11;
  if (msg.count(bhttp::field::transfer_encoding) > 0 && (!http11 || !parser.chunked())) return false;
  const auto hosts = msg.count(bhttp::field::host);
  return hosts == 1 || (hosts == 0 && !http11);
}

}  // namespace

struct HttpServer::State {
  State(tcp::acceptor a, std::shared_ptr<Service> s, ServerOptions o, std::vector<asio::any_io_executor> l,
        ServerHooks h)
      : accept_strand(asio::make_strand(a.get_executor())),
        acceptor(std::move(a)),
        service(std::move(s)),
        options(o),
        loops(std::move(l)),
        own_loops(!loops.empty()),
        policy({{connection_cap(options.max_connections, options.shed_room),
                 std::max<std::size_t>(1, options.connections_per_peer), options.loopback_room, options.owner_room,
                 options.shed_room},
                options.owner_uid},
               std::move(static_cast<ConnectionPolicy::Hooks&>(h))),
        callers({options.owner_uid, options.owner_lookup_fails}, std::move(static_cast<Callers::Hooks&>(h))),
        stream_head(std::move(h.stream_head)),
        body_budget(BudgetShares::policy_for(options.body_budget, options.body_limit)) {
    if (loops.empty()) loops.push_back(acceptor.get_executor());
    streams_on.assign(loops.size(), 0);
    // A loop makes its poller (a descriptor of its own) with its first socket. Made here, at start, so that a
    // connection handed to a loop for the first time needs no descriptor beyond its own.
    for (const auto& loop : loops) tcp::socket warm(loop);
  }

  // The loop the next connection goes to: in turn among those holding the fewest event streams, so that requests
  // wait behind as little of the streams' writing as can be. On the accept strand only.
  const asio::any_io_executor& next_loop() {
    std::size_t pick = next % loops.size();
    {
      std::lock_guard lock(mutex);
      for (std::size_t k = 1; k < loops.size(); ++k) {
        const std::size_t i = (next + k) % loops.size();
        if (streams_on[i] < streams_on[pick]) pick = i;
      }
    }
    next = pick + 1;
    return loops[pick];
  }

  // The loop a new event stream is written from: the first that holds fewer than kStreamsPerLoop streams, else
  // the one with the fewest. Each loop that holds a stream wakes for every event, whatever its share of the
  // streams, so a few streams cost least together on one loop; past that number they spread, so that one
  // event's writes never queue behind too many others. The last loop is kept for requests until the others
  // hold kReservedPast streams each.
  std::size_t take_stream_loop() {
    std::lock_guard lock(mutex);
    const std::size_t n = streams_on.size();
    const std::size_t open = n > 1 ? n - 1 : n;
    std::size_t pick = 0;
    for (std::size_t i = 0; i < open; ++i) {
      if (streams_on[i] < kStreamsPerLoop) {
        pick = i;
        break;
      }
      if (streams_on[i] < streams_on[pick]) pick = i;
    }
    if (open < n && streams_on[pick] >= kReservedPast && streams_on[n - 1] < streams_on[pick]) pick = n - 1;
    ++streams_on[pick];
    return pick;
  }
  void give_stream_loop(std::size_t i) {
    std::lock_guard lock(mutex);
    --streams_on[i];
  }
  static constexpr std::size_t kStreamsPerLoop = 128;
  static constexpr std::size_t kReservedPast = 2 * kStreamsPerLoop;

  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  std::shared_ptr<Service> service;
  ServerOptions options;
  std::vector<asio::any_io_executor> loops;
  const bool own_loops;  // connections live on loops given for them, each run by one thread
  std::size_t next = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> streams{0};
  std::mutex mutex;
  std::set<std::shared_ptr<Conn>> conns;
  std::vector<std::size_t> streams_on;  // event streams per connection loop, taken or held; under mutex
  ConnectionPolicy policy;              // the seat each connection holds; locked itself
  Callers callers;                      // who each connection is; on the accept strand only
  std::function<boost::system::error_code()> stream_head;  // ServerHooks::stream_head
  BudgetShares body_budget;             // options.body_budget, shared out among callers
  std::chrono::steady_clock::time_point accept_failure_logged{};  // on the accept strand only
  std::atomic<std::size_t> h2_handlers{0};  // counted against options.http2_handlers
  PeerStrikes strikes;
};

// The connection coroutine and its helpers need the private State; they live in this class-scope helper.
struct ConnectionRunner {
  using State = HttpServer::State;
  using StatePtr = std::shared_ptr<State>;
  using Parser = bhttp::request_parser<bhttp::string_body>;

  // A connection loop taken for an event stream (State::take_stream_loop), given back when it goes.
  class StreamSeat {
   public:
    StreamSeat() = default;
    // The seat holds the state by a plain pointer: its holder holds the state too.
    StreamSeat(State* st, std::size_t loop) : st_(st), loop_(loop) {}
    StreamSeat(StreamSeat&& o) noexcept : st_(std::exchange(o.st_, nullptr)), loop_(o.loop_) {}
    StreamSeat& operator=(StreamSeat&& o) noexcept {
      if (this != &o) {
        give();
        st_ = std::exchange(o.st_, nullptr);
        loop_ = o.loop_;
      }
      return *this;
    }
    ~StreamSeat() { give(); }

    bool taken() const { return st_ != nullptr; }
    const asio::any_io_executor& loop() const { return st_->loops[loop_]; }

   private:
    void give() {
      if (auto* st = std::exchange(st_, nullptr)) st->give_stream_loop(loop_);
    }
    State* st_ = nullptr;
    std::size_t loop_ = 0;
  };

  // What an unknown length is counted by at first; it then doubles with the body, as the body's string does.
  static constexpr std::size_t kBudgetStep = 1024 * 1024;

  enum class BodyRead { done, over_limit, no_room, long_chunk_line, long_trailers, failed };

  // How far past the body limit a chunked body is still read, counted but not kept; one longer than that is cut
  // where it passes.
  static constexpr std::uint64_t kCountPast = 1ull << 30;

  // The bounds of a chunked body's framing, looked at on the bytes the parser has not taken yet before it takes
  // them (read_step): a chunk's size line, its extensions with it, of at most kChunkLineLimit bytes, and the trailer
  // section within the head limit, counted as a head's fields are (HeadMeter). The parser reads neither in pieces: it
  // holds all of a line, and all of the trailers, until their end has come. Its chunk callbacks tell where it stands.
  static constexpr std::size_t kChunkLineLimit = 4096;
  struct ChunkFraming {
    enum class Verdict { sound, long_line, long_trailers };

    explicit ChunkFraming(std::size_t head_limit) : head_limit(head_limit) {}
    std::size_t head_limit;
    bool at_line = false;  // the bytes not taken yet begin with a chunk's size line (after the end of the chunk before)
    Verdict verdict = Verdict::sound;
    std::optional<HeadMeter> trailers;  // from the last chunk's line on

    // The parser's chunk-header callback: a chunk's data follows its line.
    void operator()(std::uint64_t, beast::string_view, boost::system::error_code&) { at_line = false; }
    // A chunk's data has all been taken: its end and the next line follow.
    void data_ended() { at_line = true; }

    boost::system::error_code check(std::string_view unread) {
      if (!at_line) return {};
      std::string_view rest = unread;
      if (rest.starts_with("\r\n")) rest.remove_prefix(2);  // the end of the chunk before
      const auto eol = rest.find("\r\n");
      const std::size_t line = eol != std::string_view::npos ? eol : rest.size() - (rest.ends_with('\r') ? 1 : 0);
      if (line > kChunkLineLimit) return refuse(Verdict::long_line);
      if (eol == std::string_view::npos) return {};
      // A size of zero is the last chunk's: what follows its line is the trailer section.
      const auto digits = rest.substr(0, std::min(eol, rest.find_first_not_of("0123456789abcdefABCDEF")));
      if (digits.empty() || digits.find_first_not_of('0') != std::string_view::npos) return {};
      if (!trailers) trailers.emplace(head_limit, HeadMeter::Section::trailers);
      if (trailers->measure(rest.substr(eol + 2)) == HeadMeter::Verdict::over) return refuse(Verdict::long_trailers);
      return {};
    }
    void taken(std::size_t) {}

   private:
    boost::system::error_code refuse(Verdict v) {
      verdict = v;
      return bhttp::error::bad_chunk;
    }
  };

  // A request's head within the head limit, counted with its fields' overhead (HeadMeter) before the parser takes
  // and keeps them.
  struct HeadBound {
    HeadMeter meter;
    boost::system::error_code check(std::string_view unread) {
      if (meter.measure(unread) == HeadMeter::Verdict::over) return bhttp::error::header_limit;
      return {};
    }
    void taken(std::size_t n) { meter.taken(n); }
  };

  // Takes a chunked body's bytes for the parser: up to `keep` of them into the body, the rest counted.
  struct ChunkedPast {
    std::string* body = nullptr;
    std::size_t keep = 0;
    std::uint64_t past = 0;
    ChunkFraming* framing = nullptr;
    std::size_t operator()(std::uint64_t remain, beast::string_view piece, boost::system::error_code&) {
      const std::size_t room = keep - std::min(keep, body->size());
      const std::size_t kept = std::min(room, piece.size());
      body->append(piece.data(), kept);
      past += piece.size() - kept;
      if (framing && remain == piece.size()) framing->data_ended();
      return piece.size();
    }
  };

  // Reads for the parser as bhttp::async_read_some does, up to its next step (its head, a piece of its body, its end),
  // with `bound` looking at the bytes the parser has not taken yet each time before it takes any (and told what it
  // took): an error from it ends the read, those bytes untaken. The error, and the bytes read from the socket.
  template <class Bound>
  static asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_step(DrainingReads& stream,
                                                                                      beast::flat_buffer& buffer,
                                                                                      Parser& parser, Bound& bound) {
    std::size_t read = 0;
    bool waited = false;
    boost::system::error_code ec;
    for (;;) {
      if (buffer.size() > 0) {
        ec = bound.check(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        if (ec) co_return std::pair{ec, read};
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        bound.taken(used);
        if (ec != bhttp::error::need_more) break;
        ec = {};
      }
      const std::size_t size = beast::read_size(buffer, 65536);
      if (size == 0) co_return std::pair{boost::system::error_code(bhttp::error::buffer_overflow), read};
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(size), asio::as_tuple(asio::use_awaitable));
      waited = true;
      buffer.commit(n);
      read += n;
      if (rec == asio::error::eof) {
        if (!parser.got_some()) co_return std::pair{boost::system::error_code(bhttp::error::end_of_stream), read};
        parser.put_eof(ec);
        co_return std::pair{ec, read};
      }
      if (rec) co_return std::pair{rec, read};
    }
    // A step the bytes at hand made lets the loop's other connections run first, as a read would.
    if (!waited) {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
    co_return std::pair{ec, read};
  }

  // The room a body is to hold before its next read: its whole announced length, else (chunked) twice what it
  // holds so far, from one step on.
  static std::size_t room_to_hold(const Parser& parser, const ServerOptions& opt) {
    if (const auto known = parser.content_length()) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(*known, opt.body_limit));
    }
    return std::min(std::max(kBudgetStep, 2 * parser.get().body().size()), opt.body_limit);
  }

  // Waits in turn, up to the budget wait, for room to hold `bytes`.
  static asio::awaitable<bool> hold_room(State& st, BudgetHold& hold, std::size_t bytes) {
    co_return co_await hold.grow_to(bytes, std::chrono::steady_clock::now() + st.options.body_budget_wait);
  }

  // Reads the rest of a request's body, holding its bytes of the budget first. Each read must bring bytes
  // within the header time, the body must keep to the rate floor, and the whole body must come within the body
  // time; a chunked body keeps to the bounds of its framing.
  static asio::awaitable<BodyRead> read_body(DrainingReads& stream, beast::flat_buffer& buffer, Parser& parser,
                                             ChunkFraming& framing, Deadline& deadline, State& st, BudgetHold& hold,
                                             boost::system::error_code& failure) {
    const auto& opt = st.options;
    const auto until = std::chrono::steady_clock::now() + opt.body_timeout;
    std::uint64_t received = parser.get().body().size();
    RateFloor rate(opt.body_rate_window, opt.body_rate_floor, received);
    while (!parser.is_done()) {
      if (!co_await hold_room(st, hold, room_to_hold(parser, opt))) co_return BodyRead::no_room;
      // A stop that came while it waited for room (no socket read to cancel then) closes it as it would a read.
      if (st.stopping) {
        failure = asio::error::operation_aborted;
        co_return BodyRead::failed;
      }
      const auto rate_left = rate.check(received);
      if (!rate_left) {
        failure = beast::error::timeout;
        co_return BodyRead::failed;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      deadline.after(std::max(std::chrono::milliseconds(0), std::min({opt.header_timeout, left, *rate_left})));
      auto [ec, n] = co_await read_step(stream, buffer, parser, framing);
      received += n;
      ec = deadline_error(deadline, ec);
      if (framing.verdict == ChunkFraming::Verdict::long_line) co_return BodyRead::long_chunk_line;
      if (framing.verdict == ChunkFraming::Verdict::long_trailers) co_return BodyRead::long_trailers;
      if (ec == bhttp::error::body_limit) co_return BodyRead::over_limit;
      if (ec) {
        failure = ec;
        co_return BodyRead::failed;
      }
    }
    co_return BodyRead::done;
  }

  static asio::awaitable<Response> call_service(State& st, Request& req) {
    std::string failure;
    try {
      co_return co_await st.service->serve(req);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The connection itself was aborted (the hub stops): no answer is owed, and it is no fault.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    log::error(kTarget, "요청 처리 중 예외", {{"path", req.path}, {"error", failure}});
    co_return text_answer(500, "Internal Server Error");
  }

  static asio::awaitable<boost::system::error_code> write_stream(tcp::socket& stream, Deadline& deadline, State& st,
                                                                  Conn& conn, Response& res, unsigned version,
                                                                  InFlight& flight) {
    StreamBody& body = *res.body.stream();
    auto source = body.source;
    // However this ends (a head write that failed or was aborted, a frame torn down with its loop), the producer
    // hears that nobody reads and ends, giving back what it took for the stream (its receiver on the bus, its queue).
    struct Close {
      EventStream* source;
      ~Close() {
        if (source) source->close();
      }
    } close_source{source.get()};
    // A stop ends the stream at once (on this executor): the client sees its end, and the stop does not wait. It is
    // known as open from before its head goes out, so a stop that comes once the client has the head finds it. So
    // does giving the connection's seat up: a stream would keep it open, and its client comes back on another.
    struct Forget {
      Conn& conn;
      std::atomic<std::size_t>& streams;
      bool counted;
      ~Forget() {
        if (!counted) return;
        conn.stream.reset();
        conn.stream_deadline.reset();
        --streams;
      }
    } forget{conn, st.streams, source != nullptr};
    if (source) {
      conn.stream = source;
      conn.stream_deadline = deadline.weak_from_this();
      ++st.streams;
      if (st.stopping || conn.shed) source->close();
      if (st.stopping) deadline.end_by(std::chrono::steady_clock::now() + kStreamWriteAtStop);
    }

    bhttp::response<bhttp::empty_body> head;
    fill_head(head, res, version);
    head.chunked(true);
    head.keep_alive(false);
    bhttp::response_serializer<bhttp::empty_body> sr(head);
    deadline.after(st.options.write_timeout);
    boost::system::error_code ec = st.stream_head ? st.stream_head() : boost::system::error_code{};
    if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    flight.release();  // an open stream does not hold up a graceful stop
    if (ec) co_return deadline_error(deadline, ec);
    if (!source) co_return boost::system::error_code{};
    if (body.keep_alive.count() > 0) {
      auto executor = co_await asio::this_coro::executor;
      async::Task::spawn(executor, source->keep_alive(body.keep_alive, body.keep_alive_chunk), "event stream keep-alive");
    }
    // Chunks that go out unchanged may be written by the producer itself while this side waits. The writer goes
    // before the socket does, however this ends.
    std::optional<SocketDirectWriter> direct;
    struct Uninstall {
      EventStream& source;
      ~Uninstall() { source.set_direct_writer(nullptr); }
    } uninstall{*source};
    if (!body.encoder) {
      direct.emplace(stream, co_await asio::this_coro::executor);
      source->set_direct_writer(&*direct);
    }
    boost::system::error_code failure;
    std::vector<asio::const_buffer> gather;
    std::string encoded;
    // A caller that goes away (closes or resets) ends the stream at once rather than at the next write, which may be
    // a keep-alive comment a minute away.
    // (The executor is taken first: a co_await in the same expression as the lambda would have g++ destroy the
    // lambda's copy of the stream twice.)
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    std::optional<StreamWatch> caller;
    caller.emplace(here, stream, [source] { source->close(); });
    for (;;) {
      deadline.never();
      auto batch = co_await source->next_batch();
      if (!batch) break;
      if (!batch->framed.empty()) {
        // The rest of a chunk the producer began to write: first, as it is.
        deadline.after(st.options.write_timeout);
        auto [fec, fn] = co_await asio::async_write(stream, asio::buffer(batch->framed), asio::as_tuple(asio::use_awaitable));
        if (fec) {
          failure = deadline_error(deadline, fec);
          break;
        }
      }
      auto* chunks = &batch->chunks;
      if (chunks->empty()) continue;
      // Every waiting chunk goes out in one HTTP chunk, written straight from the buffers the streams share.
      gather.clear();
      if (body.encoder) {
        std::string joined;
        for (const auto& c : *chunks) joined += *c;
        encoded = body.encoder->update(joined, true);
        if (encoded.empty()) continue;
        gather.push_back(asio::buffer(encoded));
      } else {
        for (const auto& c : *chunks) gather.push_back(asio::buffer(*c));
      }
      deadline.after(st.options.write_timeout);
      auto [wec, wn] =
          co_await asio::async_write(stream, bhttp::make_chunk(gather), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        failure = deadline_error(deadline, wec);
        break;
      }
    }
    caller.reset();
    source->close();
    if (failure) co_return failure;
    std::string tail;
    if (body.encoder) tail = body.encoder->finish();
    deadline.after(st.options.write_timeout);
    if (!tail.empty()) {
      auto [tec, tn] =
          co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(tail)), asio::as_tuple(asio::use_awaitable));
      if (tec) co_return deadline_error(deadline, tec);
    }
    auto [lec, ln] = co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    co_return deadline_error(deadline, lec);
  }

  // The started watch of a connection's deadlines, looking as often as the shortest of them needs.
  static DeadlinePtr watch(const State& st, const asio::any_io_executor& executor, tcp::socket& stream) {
    const auto& opt = st.options;
    auto deadline =
        std::make_shared<Deadline>(executor, stream, std::min({opt.header_timeout, opt.body_timeout, opt.write_timeout}));
    deadline->start();
    return deadline;
  }

  static asio::awaitable<void> session(StatePtr st, std::shared_ptr<Conn> conn, tcp::socket socket) {
    std::string peer;
    {
      boost::system::error_code ec;
      auto ep = socket.remote_endpoint(ec);
      if (!ec) peer = ep.address().to_string();
    }
    // Looked up once, at accept.
    std::function<std::optional<std::uint32_t>()> peer_uid = [uid = conn->uid] { return uid; };
    const auto& opt = st->options;
    tcp::socket stream(std::move(socket));
    auto executor = co_await asio::this_coro::executor;
    auto deadline = watch(*st, executor, stream);
    // However the session ends, the watch ends with it (before the socket goes or is handed on).
    StopOnExit stop_watch(deadline);
    // However it ends (an abort too), the stop no longer finds this frame's socket or HTTP/2 connection.
    struct Forget {
      Conn& conn;
      ~Forget() {
        conn.socket = nullptr;
        conn.h2.reset();
      }
    } forget{*conn};
    conn->socket = &stream;
    if (conn->shed) co_return;  // gave its seat up before it began
    beast::flat_buffer buffer;
    DrainingReads reads(stream);

    // HTTP/2 with prior knowledge opens with its preface; anything else is HTTP/1.1.
    switch (co_await sniff(reads, *deadline, buffer, opt.header_timeout)) {
      case Protocol::gone:
        conn->socket = nullptr;
        co_return;
      case Protocol::http2: {
        conn->socket = nullptr;
        deadline->stop();
        std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
        // The seat is the connection's, which outlives the HTTP/2 connection's run.
        Http2Shared shared{st->service,      st->options,   &st->in_flight, &st->body_budget, &st->stopping,
                           &st->h2_handlers, &st->strikes, st,              &st->policy,      &conn->seat};
        conn->h2 = std::make_shared<Http2Connection>(std::move(stream), std::move(shared), peer, peer_uid);
        auto h2 = conn->h2;
        co_await h2->run(std::move(received));
        conn->h2.reset();
        co_return;
      }
      case Protocol::http1:
        break;
    }
    // Answers are first written straight away (see below); the socket's own reads and writes never block.
    {
      boost::system::error_code ignored;
      stream.non_blocking(true, ignored);
    }

    bool unread_body = false;  // the last request's body was left unread: drain before closing
    std::string head;          // the head of the current answer; its room is kept from answer to answer
    bool first = true;         // idle since its start: no request has come in yet
    for (;;) {
      conn->idle = true;
      if (st->stopping) break;
      // Idle from here: it may be shed for a newer connection; one shed already closes now.
      if (!std::exchange(first, false) && !st->policy.idle(conn->seat)) break;
      if (conn->shed) break;
      ChunkFraming framing(opt.header_limit);  // declared before the parser, which calls them
      ChunkedPast chunked;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
      parser.body_limit(opt.body_limit);
      deadline->after(opt.header_timeout);
      HeadBound head_bound{HeadMeter(opt.header_limit, HeadMeter::Section::head)};
      boost::system::error_code hec0;
      while (!hec0 && !parser.is_header_done()) hec0 = (co_await read_step(reads, buffer, parser, head_bound)).first;
      auto hec = deadline_error(*deadline, hec0);
      conn->idle = false;
      // Shed just as this request came in: it is answered, and the connection closes after it.
      if (!hec && !st->policy.busy(conn->seat)) conn->shed = true;
      bool over_limit = hec == bhttp::error::body_limit;
      bool read_to_end = false;  // a body over the limit that was read (and counted) to its end all the same
      if (hec && !over_limit) {
        if (hec == bhttp::error::header_limit) {
          co_await write_plain(stream, *deadline, 431);
        } else if (!benign(hec) && hec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
          co_await write_plain(stream, *deadline, 400);
        }
        log_end(hec, "read_header");
        break;
      }
      InFlight flight(st->in_flight);
      BudgetHold budget(st->body_budget);  // declared before the request: held while it is

      auto& msg = parser.get();
      // A request whose framing or Host cannot be trusted is refused and the connection closed: what follows on
      // it could be read as a request of its own.
      if (!framing_sound(parser)) {
        co_await write_plain(stream, *deadline, 400);
        unread_body = true;
        break;
      }
      Request req;
      req.method = std::string(msg.method_string());
      split_target(msg.target(), req);
      req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
      req.peer = peer;
      req.peer_uid = peer_uid;
      // A request a proxy relayed for someone else (the tunnel's connections come from the hub's own user at this
      // machine) may recast the connection (ConnectionPolicy::request); with no room for it then, it is refused and
      // the connection closes.
      if (!st->policy.request(conn->seat, req.headers)) {
        co_await write_plain(stream, *deadline, 503);
        unread_body = !parser.is_done();
        break;
      }

      // A request whose head alone refuses it is answered with its body unread, and the connection closed; so is
      // one whose answer does not depend on a body, once served.
      std::optional<Response> refused;
      bool unwanted = false;  // a body the service does not take: left unread
      if (!over_limit && !parser.is_done()) {
        unwanted = !st->service->takes_body(req);
        // A body its caller's share cannot hold is refused before its head's costlier checks (a signed
        // credential's): however many bodies one caller opens past its share, they cost the loops next to nothing.
        // Only bodies that passed those checks hold or wait for a caller's share, so this says nothing to anyone
        // not presenting that caller's credential.
        if (!unwanted && st->body_budget.past_share(st->service->body_caller(req), room_to_hold(parser, opt))) {
          log::warn(kTarget, "요청 본문을 받을 자리가 없어 거절했다", {{"budget", std::to_string(opt.body_budget)}});
          co_await write_plain(stream, *deadline, 503);
          unread_body = true;
          break;
        }
        refused = st->service->refuse_head(req);
        if (refused) unwanted = false;
      }
      if (!over_limit && !parser.is_done() && !refused && !unwanted) {
        budget.count_for(st->service->body_caller(req));
        if (auto expect = msg[bhttp::field::expect]; iequals(expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          deadline->after(opt.write_timeout);
          auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                      asio::as_tuple(asio::use_awaitable));
          if (cec) break;
        }
        if (parser.chunked()) {
          // Read to its end even past the limit (its bytes there counted, not kept), so that the answer to a body
          // over the limit may name its whole size.
          chunked.body = &msg.body();
          chunked.keep = opt.body_limit;
          chunked.framing = &framing;
          framing.at_line = true;
          parser.body_limit(opt.body_limit + kCountPast);
          parser.on_chunk_body(chunked);
          parser.on_chunk_header(framing);
        }
        // A stop that comes before the body is in closes the connection: nothing of the request has been served,
        // and a caller still sending (or sending nothing) does not hold the stop up.
        if (st->stopping) break;
        boost::system::error_code bec;
        conn->reading_body = true;
        const BodyRead read = co_await read_body(reads, buffer, parser, framing, *deadline, *st, budget, bec);
        conn->reading_body = false;
        if (read == BodyRead::done && chunked.past > 0) {
          over_limit = true;
          read_to_end = true;
        } else if (read == BodyRead::over_limit) {
          over_limit = true;
        } else if (read == BodyRead::no_room) {
          // Too many bodies are being read at once: this one is refused rather than let memory grow unbounded.
          log::warn(kTarget, "요청 본문을 받을 자리가 없어 거절했다", {{"budget", std::to_string(opt.body_budget)}});
          co_await write_plain(stream, *deadline, 503);
          unread_body = true;
          break;
        } else if (read == BodyRead::long_chunk_line || read == BodyRead::long_trailers) {
          // Its framing takes more than the hub holds for it: refused, and the connection closed.
          co_await write_plain(stream, *deadline, read == BodyRead::long_chunk_line ? 400 : 431);
          unread_body = true;
          break;
        } else if (read == BodyRead::failed) {
          log_end(bec, "read_body");
          break;
        }
      }
      // No deadline while the service works on the request.
      deadline->never();

      if (auto length = announced_length(parser)) {
        req.body_length = *length;
      } else if (parser.is_done()) {
        req.body_length = msg.body().size() + chunked.past;
      }
      req.body = std::move(msg.body());
      req.body_over_limit = over_limit;
      req.build_room = &budget;  // what the body's readers build is held with the body
      const unsigned version = msg.version();
      const bool is_head = req.method == "HEAD";
      bool keep = msg.keep_alive() && !over_limit && !refused && !unwanted;
      unread_body = (over_limit && !read_to_end) || refused || unwanted;

      Response res;
      StreamSeat seat;  // taken when the handler asks where its stream's producer is to run
      if (refused) {
        res = std::move(*refused);
      } else {
        // A caller that has sent more bytes already (a pipelined request) is there; only a quiet one is watched.
        std::optional<HandlerWatch> watch;
        if (buffer.size() == 0) watch.emplace(conn->executor, stream, [session = conn->session] { session.abort(); });
        if (st->own_loops && st->loops.size() > 1) {
          req.stream_executor = [state = st.get(), taken = &seat]() -> asio::any_io_executor {
            if (!taken->taken()) *taken = StreamSeat(state, state->take_stream_loop());
            return taken->loop();
          };
        }
        res = co_await call_service(*st, req);
      }
      keep = keep && !st->stopping && !conn->shed;

      // A connection that gave its seat up is not kept by an upgrade, which would hold it open: it is refused, as
      // when there is no room (a stream is answered and ends at once, below).
      if (conn->shed && res.upgrade) {
        co_await write_plain(stream, *deadline, 503);
        break;
      }
      if (res.upgrade) {
        flight.release();
        conn->socket = nullptr;
        deadline->stop();
        req.build_room = nullptr;  // the hold ends with this request; the socket's new owner keeps the request
        // Counted for the caller that opened the socket, as that caller's bodies are.
        req.new_build_room = [st, caller = st->service->body_caller(req)]() -> std::shared_ptr<json::BuildRoom> {
          // The hold keeps the server's state, where its count lives, for as long as it is held.
          auto held = std::make_shared<std::pair<StatePtr, BudgetHold>>(std::piecewise_construct,
                                                                        std::forward_as_tuple(st),
                                                                        std::forward_as_tuple(st->body_budget));
          held->second.count_for(caller);
          return std::shared_ptr<json::BuildRoom>(held, &held->second);
        };
        std::string read_ahead(static_cast<const char*>(buffer.data().data()), buffer.size());
        boost::system::error_code ignored;
        stream.non_blocking(false, ignored);  // handed on as it came
        auto upgrade = res.upgrade;
        co_await upgrade->take_over(std::move(stream), std::move(read_ahead), std::move(req));
        break;
      }

      if (res.body.is_stream()) {
        if (seat.taken() && seat.loop() != conn->executor && !conn->shed) {
          hand_over(st, *conn, stream, *deadline, std::move(res), version, std::move(seat));
          break;
        }
        auto ec = co_await write_stream(stream, *deadline, *st, *conn, res, version, flight);
        log_end(ec, "stream");
        break;
      }

      auto bytes = res.body.bytes();
      HeadLength length;
      if (bodiless_status(res.status)) {
        bytes = {};
      } else if (is_head) {
        // The length the GET answer would have, unless a layer already said it.
        if (!res.headers.has("content-length")) length.length = bytes.size();
        bytes = {};
      } else {
        length = {bytes.size(), true};
      }
      deadline->after(opt.write_timeout);
      head.clear();
      boost::system::error_code wec;
      if (append_answer_head(res, version, keep, length, head)) {
        wec = co_await write_answer(stream, head, bytes);
      } else {
        bhttp::response<bhttp::span_body<const char>> out;
        fill_head(out, res, version);
        if (length.drop_own) out.erase(bhttp::field::content_length);
        if (length.length) out.content_length(*length.length);
        out.body() = {bytes.data(), bytes.size()};
        out.keep_alive(keep);
        auto [aec, an] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
        wec = aec;
      }
      flight.release();
      if (wec) {
        log_end(deadline_error(*deadline, wec), "write");
        break;
      }
      if (!keep) break;
    }

    conn->socket = nullptr;
    if (stream.is_open()) {
      boost::system::error_code ignored;
      stream.shutdown(tcp::socket::shutdown_send, ignored);
      if (unread_body && !st->stopping && !conn->shed) {
        // Nothing more is owed to it: a stop (or the seat given up) ends the drain, as an idle connection's wait.
        conn->idle = true;
        conn->socket = &stream;
        co_await drain(stream, *deadline);
        conn->socket = nullptr;
      }
      stream.close(ignored);
    }
  }

  // Writes an answer's head and body. Nearly every answer fits in the socket's send buffer: it is written at once,
  // without a trip through the loop; only what the socket cannot take now is written asynchronously.
  static asio::awaitable<boost::system::error_code> write_answer(tcp::socket& stream, std::string_view head,
                                                                 std::string_view body) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    const std::size_t total = head.size() + body.size();
    std::size_t written = 0;
    boost::system::error_code ec;
    while (written < total) {
      const std::size_t n = stream.write_some(parts, ec);
      if (ec) break;
      written += n;
      parts = written < head.size()
                  ? std::array{asio::buffer(head.substr(written)), asio::buffer(body)}
                  : std::array{asio::const_buffer(), asio::buffer(body.substr(written - head.size()))};
    }
    if (written == total) co_return boost::system::error_code{};
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    auto [aec, an] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
    co_return aec;
  }

  enum class Protocol { http1, http2, gone };

  // Reads until the bytes either are the HTTP/2 preface or differ from it; they stay in `buffer`.
  static asio::awaitable<Protocol> sniff(DrainingReads& stream, Deadline& deadline, beast::flat_buffer& buffer,
                                         std::chrono::milliseconds timeout) {
    deadline.after(timeout);
    for (;;) {
      std::string_view have(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto n = std::min(have.size(), kHttp2Preface.size());
      if (have.substr(0, n) != kHttp2Preface.substr(0, n)) co_return Protocol::http1;
      if (n == kHttp2Preface.size()) co_return Protocol::http2;
      auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        log_end(deadline_error(deadline, ec), "sniff");
        co_return Protocol::gone;
      }
      buffer.commit(got);
    }
  }

  // Reads and drops what the client still sends (the rest of a refused body, past the limit too) once its answer
  // is out, so that closing with unread bytes does not reset the connection before the client has read the answer:
  // a client that writes all of its body before it reads finishes writing, then reads. Bounded: at most
  // kDrainBytes, for at most kDrainTime, and no longer than kDrainGap without a byte. The bytes go to one buffer of
  // the thread's, read only between waits, so that many connections draining at once keep nothing each.
  static asio::awaitable<void> drain(tcp::socket& stream, Deadline& deadline) {
    thread_local std::array<char, 64 * 1024> scratch;
    std::size_t total = 0;
    deadline.end_by(std::chrono::steady_clock::now() + kDrainTime);
    while (total < kDrainBytes) {
      deadline.after(kDrainGap);
      auto [wec] = co_await stream.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = stream.read_some(asio::buffer(scratch), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) co_return;
        total += n;
        if (total >= kDrainBytes) co_return;
      }
    }
  }

  static asio::awaitable<void> write_plain(tcp::socket& stream, Deadline& deadline, unsigned status) {
    bhttp::response<bhttp::empty_body> out;
    out.result(status);
    out.content_length(0);
    out.keep_alive(false);
    deadline.after(std::chrono::seconds(5));
    co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  }

  // Moves a connection whose answer is an event stream to the loop taken for the stream, where its producer runs
  // (so that the producer's sends may write to the socket themselves), and writes the stream from there. The
  // socket leaves this loop at once; the caller's session then ends.
  static void hand_over(const StatePtr& st, Conn& from, tcp::socket& stream, Deadline& deadline, Response res,
                        unsigned version, StreamSeat seat) {
    deadline.stop();
    // The stream is not written: its producer hears of it and ends.
    const auto end_stream = [&] {
      if (auto* body = res.body.stream(); body && body->source) body->source->close();
    };
    const auto drop = [&](const boost::system::error_code& ec) {
      log::warn(kTarget, "이벤트 흐름을 넘기지 못했다", {{"error", ec.message()}});
      end_stream();
    };
    boost::system::error_code ec;
    const auto protocol = stream.local_endpoint(ec).protocol();
    if (ec) return end_stream();  // the client has gone already
    const auto fd = stream.release(ec);
    if (ec) return drop(ec);
    const asio::any_io_executor loop = seat.loop();
    tcp::socket moved(loop);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return drop(ec);
    }
    // The descriptor is still non-blocking, but a socket object knows that only once told.
    moved.non_blocking(true, ec);
    if (ec) return drop(ec);
    auto conn = std::make_shared<Conn>(loop);
    conn->idle = false;
    {
      std::lock_guard lock(st->mutex);
      st->conns.insert(conn);
    }
    // The connection's seat goes with it.
    conn->seat = std::exchange(from.seat, {});
    st->policy.hold(conn->seat, conn);
    InFlight flight(st->in_flight);  // until the stream's head is out, as on any connection
    asio::dispatch(loop, [st, conn, moved = std::move(moved), res = std::move(res), version, seat = std::move(seat),
                          flight = std::move(flight)]() mutable {
      conn->session = async::Task::spawn(
          conn->executor,
          guarded(st, conn, moved_stream(st, conn, std::move(moved), std::move(res), version, std::move(seat),
                                         std::move(flight))),
          "http event stream");
    });
  }

  // Writes an event stream on the loop its connection was moved to (hand_over), then closes the connection.
  static asio::awaitable<void> moved_stream(StatePtr st, std::shared_ptr<Conn> conn, tcp::socket socket,
                                            Response res, unsigned version, [[maybe_unused]] StreamSeat seat,
                                            InFlight flight) {
    tcp::socket stream(std::move(socket));
    const auto executor = co_await asio::this_coro::executor;
    auto deadline = watch(*st, executor, stream);
    StopOnExit stop_watch(deadline);
    struct Forget {
      Conn& conn;
      ~Forget() { conn.socket = nullptr; }
    } forget{*conn};
    conn->socket = &stream;
    auto ec = co_await write_stream(stream, *deadline, *st, *conn, res, version, flight);
    log_end(ec, "stream");
    conn->socket = nullptr;
    if (stream.is_open()) {
      boost::system::error_code ignored;
      stream.shutdown(tcp::socket::shutdown_send, ignored);
      stream.close(ignored);
    }
  }

  static asio::awaitable<void> guarded_session(StatePtr st, std::shared_ptr<Conn> conn, tcp::socket socket) {
    co_await guarded(st, conn, session(st, conn, std::move(socket)));
  }

  // Runs a connection's work; whatever it throws is logged, and the connection is forgotten when it ends.
  static asio::awaitable<void> guarded(StatePtr st, std::shared_ptr<Conn> conn, asio::awaitable<void> work) {
    try {
      co_await std::move(work);
    } catch (const boost::system::system_error& e) {
      // Aborted with the hub's stop: no fault of the connection.
      if (e.code() != asio::error::operation_aborted) log::error(kTarget, "연결 처리 중 예외", {{"error", e.what()}});
    } catch (const std::exception& e) {
      log::error(kTarget, "연결 처리 중 예외", {{"error", e.what()}});
    }
    // Its socket is closed now (the session's frame, which held it, is gone): the seat, or its place among the
    // closing connections, is free.
    st->policy.left(conn->seat);
    std::lock_guard lock(st->mutex);
    st->conns.erase(conn);
  }

  // The connection moves to its loop. Accepted on the acceptor's loop and handed over as a descriptor, so that no
  // operation pending there ever holds an object of another loop (either may go first at the end). A failure
  // (the system out of something the move needs) is the error, with the connection closed.
  static std::expected<tcp::socket, boost::system::error_code> hand_over(State& st, tcp::socket accepted,
                                                                         const asio::any_io_executor& loop) {
    if (loop == st.acceptor.get_executor()) return accepted;
    boost::system::error_code ec;
    try {
      tcp::socket socket(loop);
      const auto protocol = accepted.local_endpoint(ec).protocol();
      if (ec) return std::unexpected(ec);
      const auto fd = accepted.release(ec);
      if (ec) return std::unexpected(ec);
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        return std::unexpected(ec);
      }
      return socket;
    } catch (const boost::system::system_error& e) {
      return std::unexpected(e.code());
    }
  }

  static asio::awaitable<void> accept_loop(StatePtr st) {
    for (;;) {
      auto [ec, accepted] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (st->stopping || !st->acceptor.is_open()) co_return;
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: a short pause instead of a busy loop, and at most one line a second
        // while it lasts.
        const auto now = std::chrono::steady_clock::now();
        if (now - st->accept_failure_logged >= std::chrono::seconds(1)) {
          st->accept_failure_logged = now;
          log::warn(kTarget, "연결을 받지 못했다", {{"error", ec.message()}});
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (st->stopping) {
        boost::system::error_code ignored;
        accepted.close(ignored);
        co_return;
      }
      boost::system::error_code ignored;
      boost::system::error_code gone;
      const auto remote = accepted.remote_endpoint(gone);
      if (gone) {
        accepted.close(ignored);
        continue;
      }
      const auto arrival = st->callers.caller_of(remote, accepted);
      auto seat = st->policy.admit(arrival, remote.address().to_string());
      if (st->stopping) {
        st->policy.left(seat);
        accepted.close(ignored);
        co_return;
      }
      if (seat.id == 0) {
        accepted.close(ignored);
        continue;
      }
      accepted.set_option(tcp::no_delay(true), ignored);
      const asio::any_io_executor& loop = st->next_loop();
      auto handed = hand_over(*st, std::move(accepted), loop);
      if (!handed) {
        // This one connection is lost (closed); the loop goes on taking the next ones.
        log::warn(kTarget, "연결을 넘기지 못했다", {{"error", handed.error().message()}});
        st->policy.left(seat);
        continue;
      }
      tcp::socket socket = std::move(*handed);
      // A loop of its own runs on one thread, so the connection needs no strand there.
      auto conn = std::make_shared<Conn>(st->own_loops ? loop : asio::any_io_executor(asio::make_strand(loop)));
      conn->seat = std::move(seat);
      conn->uid = arrival.uid;
      {
        std::lock_guard lock(st->mutex);
        st->conns.insert(conn);
      }
      st->policy.hold(conn->seat, conn);
      // Started from its own executor, so that the connection knows its coroutine before anything there asks.
      asio::dispatch(conn->executor, [st, conn, socket = std::move(socket)]() mutable {
        conn->session =
            async::Task::spawn(conn->executor, guarded_session(st, conn, std::move(socket)), "http connection");
      });
    }
  }
};

HttpServer::HttpServer(tcp::acceptor acceptor, std::shared_ptr<Service> service, ServerOptions options,
                       std::vector<asio::any_io_executor> connection_loops, ServerHooks hooks)
    : state_(std::make_shared<State>(std::move(acceptor), std::move(service), options, std::move(connection_loops),
                                     std::move(hooks))) {}

HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::local_endpoint() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

asio::awaitable<void> HttpServer::run() {
  // The loop runs on the acceptor's strand as a task of its own; a cancelled caller aborts it (on that strand)
  // rather than reaching into it from here.
  async::Task accept = async::Task::spawn(state_->accept_strand, ConnectionRunner::accept_loop(state_), "http accept");
  try {
    (void)co_await accept.join();
  } catch (...) {
    accept.abort();
    throw;
  }
}

asio::awaitable<void> HttpServer::stop(std::chrono::milliseconds limit) {
  auto st = state_;
  st->stopping = true;
  asio::post(st->accept_strand, [st] {
    boost::system::error_code ignored;
    st->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(st->mutex);
    conns.assign(st->conns.begin(), st->conns.end());
  }
  // Each connection hears of the stop on its own executor; the wait below also covers those notices, so that an
  // HTTP/2 connection's GOAWAY (counted in flight until written) is not missed.
  auto notices = std::make_shared<std::atomic<std::size_t>>(conns.size());
  for (auto& conn : conns) {
    asio::post(conn->executor, [conn, notices] {
      // A socket its deadline has closed already is no error: the error-code form, so that the notice is counted.
      boost::system::error_code ignored;
      if ((conn->idle || conn->reading_body) && conn->socket) conn->socket->cancel(ignored);
      if (conn->stream) {
        conn->stream->close();
        if (auto d = conn->stream_deadline.lock()) d->end_by(std::chrono::steady_clock::now() + kStreamWriteAtStop);
      }
      if (conn->h2) conn->h2->shutdown();
      --*notices;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while ((*notices > 0 || st->in_flight > 0) && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::size_t HttpServer::requests_in_flight() const { return state_->in_flight; }

std::size_t HttpServer::open_event_streams() const { return state_->streams; }

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->conns.size();
}

}  // namespace tavrel::adapters::http
