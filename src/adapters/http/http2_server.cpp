#include "adapters/http/http2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "adapters/http/answer_head.hpp"
#include "adapters/http/body_budget.hpp"
#include "adapters/http/caps/head_meter.hpp"
#include "adapters/http/coding.hpp"
#include "adapters/http/sse.hpp"
#include "support/async/task.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http2_server";
constexpr auto kNever = Clock::time_point::max();

// Bytes taken from the session before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Event-stream bytes that may wait for the client's flow-control window before the stream stops taking chunks.
constexpr std::size_t kStreamHighWater = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Receive windows: a stream's, and the whole connection's (shared by every stream's upload). A stream's window is
// given back only as far as the room its body holds of the body budget, so a client never sends more of a body
// than the hub has counted.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;

// The stream resets a connection may send: a burst, then a steady rate (a token bucket).
class ResetAllowance {
 public:
  ResetAllowance(std::size_t burst, std::size_t per_second)
      : burst_(static_cast<double>(burst)), rate_(static_cast<double>(per_second)), tokens_(burst_) {}
  // Takes one reset; false once the allowance is spent.
  bool take(Clock::time_point now) {
    const std::chrono::duration<double> gone = now - last_;
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + gone.count() * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double rate_;
  double tokens_;
  Clock::time_point last_ = Clock::now();
};

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds span) {
  return from == kNever ? kNever : from + span;
}

bool benign(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::error::bad_descriptor;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether an answer header may go out in an HTTP/2 HEADERS frame: a sound name and value, and not one of the
// connection-level fields that HTTP/2 forbids.
bool sendable(std::string_view name, std::string_view value) {
  if (!safe_header(name, value)) return false;
  for (std::string_view banned : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    if (name == banned) return false;
  }
  return true;
}

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// One request stream and its answer. Touched on the connection's strand only.
struct Stream {
  std::int32_t id = 0;
  // Declared before the request, so that it goes after the request's memory (see BudgetHold).
  std::optional<BudgetHold> hold;  // the body's room in the body budget
  Request req;
  std::optional<std::string> authority;
  std::string cookies;  // the cookie fields, joined with "; " as one HTTP/1.1 header
  bool over_limit = false;
  bool length_known = false;       // the body's length was announced: the client cannot send more than it holds
  bool request_done = false;  // the client's END_STREAM came
  bool dispatched = false;
  bool closed = false;  // the session has closed the stream (answered, reset, or the connection ended)
  bool counted = false;  // counted in the server's requests in flight
  bool handler_running = false;
  std::uint64_t ready_in = 0;  // the read whose bytes completed the request
  async::Task task;  // the handler, while it runs
  Clock::time_point body_deadline = kNever;
  // The body's rate floor, from its head on, and when it is next looked at; kNever once the body is in.
  std::optional<RateFloor> rate;
  Clock::time_point rate_check = kNever;
  // Since when answer bytes wait for the client without it taking any; kNever when none wait.
  Clock::time_point progress_at = kNever;

  Response res;
  std::string_view bytes;  // a byte answer, inside `res`
  std::size_t offset = 0;
  // A streamed answer: chunks from the source wait in `pending` until the session takes them.
  std::shared_ptr<EventStream> source;
  std::shared_ptr<Encoder> encoder;
  std::string pending;
  std::size_t pending_off = 0;
  bool source_done = false;
  bool deferred = false;  // the session waits for resume_data
  std::unique_ptr<asio::steady_timer> drained;  // the pump waits here while `pending` is full

  std::size_t waiting() const { return pending.size() - pending_off; }
};

}  // namespace

struct Http2Connection::Impl : std::enable_shared_from_this<Impl> {
  Impl(tcp::socket s, Http2Shared sh, std::string p, std::function<std::optional<std::uint32_t>()> uid)
      : socket(std::move(s)),
        shared(std::move(sh)),
        peer(std::move(p)),
        peer_uid(std::move(uid)),
        resets(shared.options.http2_reset_burst, shared.options.http2_reset_rate) {}
  ~Impl() {
    finished = true;  // the callbacks of a session torn down with the runtime do nothing
    if (session) nghttp2_session_del(session);
  }

  tcp::socket socket;
  Http2Shared shared;
  std::string peer;
  std::function<std::optional<std::uint32_t>()> peer_uid;
  nghttp2_session* session = nullptr;
  asio::any_io_executor executor;
  std::unique_ptr<asio::steady_timer> wake;           // the writer sleeps here; cancel wakes it
  std::unique_ptr<asio::steady_timer> watchdog;       // fires at the nearest deadline
  std::unique_ptr<asio::steady_timer> children_done;  // run() waits here for its tasks
  bool wake_pending = false;
  bool finished = false;  // the connection is over: the session is no longer called
  bool failed = false;    // the session failed for good: write nothing more
  bool peer_gone = false;
  bool goaway = false;
  // A graceful stop's GOAWAY counts as a request in flight until it is on the wire, so that the stop waits for it.
  bool goaway_counted = false;
  bool goaway_framed = false;  // serialised by the session, not yet written
  bool idle_closed = false;
  std::size_t children = 0;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  // Streams whose request is in, waiting for their handler to start: at most kMaxConcurrentStreams handlers of
  // a connection run at once, reset ones included until they have ended. A stream reset while it waits here is
  // dropped unserved. Handlers start only once the bytes of one read have all gone through the session, and when
  // more bytes are waiting on the socket already, those of the requests this read completed wait for the next
  // read too: a request and its reset that arrive together, or split across two reads, never start one.
  std::deque<std::shared_ptr<Stream>> ready;
  std::uint64_t reads = 0;  // reads fed to the session
  std::size_t running = 0;  // handlers started and not ended
  ResetAllowance resets;
  // The counted size of the header block being read (its fields' field_cost, trailers' too), and when its first
  // frame came (kNever while no block is under way): a block must be whole within the head time.
  std::size_t block_bytes = 0;
  Clock::time_point block_since = kNever;
  std::int32_t block_stream = 0;  // the stream of that block
  // Closed by the hub (too many resets, a header block past the head limit): nothing more is read or served.
  bool calmed = false;
  bool closing = false;  // the connection ends once what the session has to send is written
  bool dropped = false;  // closed at once by the server (drop())
  Clock::time_point write_started = kNever;
  Clock::time_point idle_since = Clock::now();
  bool told_busy = false;  // a stream's request is under way (the seat was told busy)

  const ServerOptions& options() const { return shared.options; }

  // ---- tasks ----

  // Starts a task of this connection on its strand; serve() waits for every one of them to end.
  async::Task spawn(asio::awaitable<void> task, std::string name) {
    ++children;
    return async::Task::spawn(executor, child(shared_from_this(), std::move(task)), std::move(name));
  }

  static asio::awaitable<void> child(std::shared_ptr<Impl> self, asio::awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) log::error(kTarget, "HTTP/2 작업이 예외로 끝났다", {{"error", e.what()}});
    } catch (const std::exception& e) {
      log::error(kTarget, "HTTP/2 작업이 예외로 끝났다", {{"error", e.what()}});
    }
    --self->children;
    if (self->children_done) self->children_done->cancel();
  }

  void wake_writer() {
    wake_pending = true;
    if (wake) wake->cancel();
  }

  void nudge(Clock::time_point deadline) {
    if (watchdog && deadline < watchdog->expiry()) watchdog->cancel();
  }

  // ---- in flight ----

  void count(Stream& s) {
    if (s.counted || !shared.in_flight) return;
    s.counted = true;
    ++*shared.in_flight;
  }
  void release(Stream& s) {
    if (!s.counted) return;
    s.counted = false;
    --*shared.in_flight;
  }

  // ---- the session ----

  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
    nghttp2_session_callbacks_set_on_invalid_header_callback(callbacks, &Impl::on_invalid_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Impl::on_frame_send);
    // The windows are given back by hand (nghttp2_session_consume), as far as the body budget allows.
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      session = nullptr;
      return false;
    }
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options().header_limit)},
    }};
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  void feed(const char* data, std::size_t size) {
    if (finished || failed) return;
    if (calmed) return;
    ++reads;
    auto rv = nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(data), size);
    boost::system::error_code ec;
    const bool more = socket.available(ec) > 0 && !ec;
    start_ready(more ? reads : kNoRead);
    if (rv < 0) {
      log::debug(kTarget, "HTTP/2 연결을 끊는다", {{"peer", peer}, {"error", nghttp2_strerror(static_cast<int>(rv))}});
      if (nghttp2_is_fatal(static_cast<int>(rv)) ||
          nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR) != 0) {
        failed = true;
      }
    }
    wake_writer();
  }

  std::shared_ptr<Stream> find(std::int32_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  static Impl& of(void* user) { return *static_cast<Impl*>(user); }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = of(user);
    c.block_bytes = 0;
    c.block_since = Clock::now();
    c.block_stream = frame->hd.stream_id;
    c.nudge(after(c.block_since, c.options().header_timeout));
    if (c.finished || c.calmed || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    auto s = std::make_shared<Stream>();
    s->id = frame->hd.stream_id;
    s->req.peer = c.peer;
    s->req.peer_uid = c.peer_uid;
    c.streams[s->id] = s;
    nghttp2_session_set_stream_user_data(session, s->id, s.get());
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user) {
    auto& c = of(user);
    if (c.finished) return 0;
    if (!c.count_field(frame->hd.stream_id, field_cost(namelen, valuelen))) return NGHTTP2_ERR_PAUSE;
    // Trailer fields are not kept: nothing in the hub reads them.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s) return 0;
    take_http2_field(view(name, namelen), view(value, valuelen), s->req, s->authority, s->cookies);
    return 0;
  }

  // A field the session leaves out (a name it does not take): counted all the same, since its decoding costs as
  // much as a kept one's.
  static int on_invalid_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t*, std::size_t namelen,
                               const std::uint8_t*, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = of(user);
    if (c.finished) return 0;
    return c.count_field(frame->hd.stream_id, field_cost(namelen, valuelen)) ? 0 : NGHTTP2_ERR_PAUSE;
  }

  // Counts a decoded field of the header block being read, by its field_cost. Past the head limit the block is
  // decoded no further: HPACK lets a few bytes on the wire stand for a field of the dynamic table's size (or one
  // byte for a field of a one-byte name), so a block's decoded size is not bounded by its bytes. A block left half decoded leaves the connection's decoding context behind the
  // client's, so the connection ends: its stream is answered 431 when it can be, then GOAWAY (ENHANCE_YOUR_CALM),
  // and the connection is closed once those are written.
  // False once the block has passed the limit; the session is then paused and never fed again.
  bool count_field(std::int32_t stream_id, std::size_t bytes) {
    if (calmed) return false;
    block_bytes += bytes;
    if (block_bytes <= options().header_limit) return true;
    calmed = true;
    ready.clear();
    log::debug(kTarget, "머리가 한도를 넘은 HTTP/2 연결을 닫는다",
               {{"peer", peer}, {"limit", std::to_string(options().header_limit)}});
    if (auto s = find(stream_id); s && !s->dispatched && !s->closed) {
      s->dispatched = true;
      answer(s, empty_answer(431));
    }
    // A GOAWAY of its own, not the session's end: that would drop the 431 queued before it.
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
    closing = true;
    wake_writer();
    return false;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = of(user);
    if (frame->hd.type == NGHTTP2_HEADERS) c.block_since = kNever;  // the block is whole
    if (c.finished || c.calmed) return 0;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      c.count_reset();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.headers_done(s, end);
    if (end) {
      s->request_done = true;
      c.dispatch(s);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto& c = of(user);
    if (c.finished) return 0;
    auto s = c.find(stream_id);
    // Once the answer is under way (a body over the limit, a refusal), the rest of the body is dropped: the
    // connection's window is given back, the stream's is not.
    if (!s || s->dispatched || s->over_limit) {
      nghttp2_session_consume_connection(c.session, len);
      return 0;
    }
    if (s->req.body.size() + len > c.options().body_limit) {
      s->over_limit = true;
      nghttp2_session_consume_connection(c.session, len);
      c.dispatch(s);
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    if (!c.hold_window(*s)) {
      nghttp2_session_consume_connection(c.session, len);
      c.refuse_no_room(s);
      return 0;
    }
    nghttp2_session_consume(c.session, stream_id, len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto& c = of(user);
    // A block whose stream the session reset (a field a request may not carry, trailers that do not end the stream)
    // gets no frame callback at its end, and nothing of it is kept from here: it no longer waits on the head time.
    if (stream_id == c.block_stream) c.block_since = kNever;
    if (c.finished) return 0;
    auto s = c.find(stream_id);
    if (!s) return 0;
    c.streams.erase(stream_id);
    if (s->dispatched && !s->handler_running) std::erase(c.ready, s);
    if (error_code != NGHTTP2_NO_ERROR && (s->handler_running || s->source)) {
      log::debug(kTarget, "스트림이 답 도중에 끊겼다",
                 {{"stream", static_cast<long>(stream_id)}, {"path", s->req.path},
                  {"error", nghttp2_http2_strerror(error_code)}});
    }
    c.end_stream(s);
    c.end_unfinished_block_at_stop();
    if (c.streams.empty()) {
      c.idle_since = Clock::now();
      c.nudge(after(c.idle_since, c.options().header_timeout));
      if (std::exchange(c.told_busy, false) && c.shared.seat) c.shared.policy->idle(*c.shared.seat);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = of(user);
    if (c.finished) return 0;
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_framed = true;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    // A whole answer went out before the whole request came in (a body over the limit): the client may stop
    // sending it.
    if (auto s = c.find(frame->hd.stream_id); s && !s->request_done) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // ---- requests ----

  void headers_done(const std::shared_ptr<Stream>& s, bool end_stream) {
    auto& req = s->req;
    // The :authority pseudo-header is the Host of HTTP/1.1; the access checks read it from there.
    if (s->authority) req.headers.set("host", *s->authority);
    if (!s->cookies.empty()) req.headers.add("cookie", std::move(s->cookies));
    count(*s);
    // A request a proxy relayed for someone else may recast the connection (ConnectionPolicy::request); with no
    // room for it then, it is refused and the connection ends.
    if (shared.seat && !shared.policy->request(*shared.seat, req.headers)) {
      s->dispatched = true;
      answer(s, empty_answer(503));
      shutdown();
      return;
    }
    // Under way from its head on, its body too: the connection is not idle while a body comes in.
    if (!told_busy) {
      told_busy = true;
      if (shared.seat) shared.policy->busy(*shared.seat);
    }
    if (end_stream) return;
    std::optional<std::size_t> announced;
    if (auto length = req.headers.get("content-length")) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if ((ec == std::errc() && end == length->data() + length->size() && n > options().body_limit) ||
          ec == std::errc::result_out_of_range) {
        if (ec == std::errc()) req.body_length = n;
        s->over_limit = true;
        dispatch(s);
        return;
      }
      if (ec == std::errc() && end == length->data() + length->size()) {
        announced = n;
        req.body_length = n;
      }
    }
    // A body its caller's share cannot hold is refused before its head's costlier checks (as on HTTP/1.1).
    const std::size_t room = std::min(announced.value_or(static_cast<std::size_t>(kStreamWindow)), options().body_limit);
    if (shared.service->takes_body(req) && shared.body_budget->past_share(shared.service->body_caller(req), room)) {
      refuse_no_room(s);
      return;
    }
    // A request whose head alone refuses it is answered before any of its body is taken; one whose answer does
    // not depend on a body is served at once, its body never taken.
    if (auto refused = shared.service->refuse_head(req)) {
      s->dispatched = true;
      answer(s, std::move(*refused));
      return;
    }
    if (!shared.service->takes_body(req)) {
      dispatch(s);
      return;
    }
    // The body's room: its announced length, else what the stream's window lets the client send.
    s->hold.emplace(*shared.body_budget);
    s->hold->count_for(shared.service->body_caller(req));
    s->length_known = announced.has_value();
    if (!s->hold->try_grow_to(room)) {
      refuse_no_room(s);
      return;
    }
    if (auto expect = req.headers.get("expect"); expect && iequals(*expect, "100-continue")) {
      const auto nv = make_nv(":status", "100");
      nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, s->id, nullptr, &nv, 1, nullptr);
    }
    const auto now = Clock::now();
    s->body_deadline = after(now, options().body_timeout);
    s->rate.emplace(options().body_rate_window, options().body_rate_floor, 0);
    s->rate_check = now + *s->rate->check(0);
    nudge(std::min(s->body_deadline, s->rate_check));
  }

  // Whether a body still coming keeps to the rate floor; when it does, the time to look again is set.
  bool keeps_rate(Stream& s, Clock::time_point now) {
    auto left = s.rate->check(s.req.body.size());
    if (!left) return false;
    s.rate_check = now + *left;
    return true;
  }

  // Grows the stream's hold so that the window given back after the body's latest bytes stays within it: the
  // client may send the body so far plus one stream window. A body of announced length holds it all already.
  // False when the budget has no room.
  bool hold_window(Stream& s) {
    if (s.length_known || !s.hold) return true;
    const std::size_t limit = options().body_limit;
    const std::size_t need = std::min(s.req.body.size() + static_cast<std::size_t>(kStreamWindow), limit);
    if (need <= s.hold->held()) return true;
    // Grown in doublings, as the body's string is, so that a long body takes the shared count seldom.
    if (s.hold->try_grow_to(std::min(std::max(need, 2 * s.hold->held()), limit))) return true;
    return s.hold->try_grow_to(need);
  }

  // A body that finds no room in the budget: 503, and the stream is reset once the answer is out.
  void refuse_no_room(const std::shared_ptr<Stream>& s) {
    log::warn(kTarget, "요청 본문을 받을 자리가 없어 거절했다", {{"budget", std::to_string(options().body_budget)}});
    s->dispatched = true;
    s->body_deadline = kNever;
    s->rate_check = kNever;
    answer(s, empty_answer(503));
  }

  void dispatch(const std::shared_ptr<Stream>& s) {
    if (s->dispatched || s->closed || finished) return;
    s->dispatched = true;
    s->body_deadline = kNever;
    s->rate_check = kNever;
    s->req.body_over_limit = s->over_limit;
    // What the body's readers build is held with the body, in the stream's hold (one of its own when the body took
    // none).
    if (!s->hold) {
      s->hold.emplace(*shared.body_budget);
      s->hold->count_for(shared.service->body_caller(s->req));
    }
    s->req.build_room = &*s->hold;
    if (calmed) return;
    s->ready_in = reads;
    ready.push_back(s);
  }

  // A handler's place among those started and not ended, of its connection and of the server; given back when
  // the handler's frame goes, whether it ran to its end, was aborted or never began.
  class HandlerSlot {
   public:
    explicit HandlerSlot(std::shared_ptr<Impl> c) : c_(std::move(c)) {}
    HandlerSlot(HandlerSlot&& o) noexcept : c_(std::move(o.c_)) {}
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;
    HandlerSlot& operator=(HandlerSlot&&) = delete;
    ~HandlerSlot() {
      if (!c_) return;
      --c_->running;
      if (c_->shared.handlers) --*c_->shared.handlers;
      // The next waiting stream starts from the connection's strand, not from inside whatever ends this frame.
      if (!c_->finished && !c_->ready.empty()) asio::post(c_->executor, [c = c_] { c->start_ready(); });
    }

   private:
    std::shared_ptr<Impl> c_;
  };

  // A place among the server's handlers; false when all are taken.
  bool take_server_slot() {
    if (!shared.handlers) return true;
    std::size_t now = shared.handlers->load();
    do {
      if (now >= options().http2_handlers) return false;
    } while (!shared.handlers->compare_exchange_weak(now, now + 1));
    return true;
  }

  // Starts the handlers of waiting streams while the connection has room for them; those whose request came in
  // with read `held` (and after it) wait.
  static constexpr std::uint64_t kNoRead = std::numeric_limits<std::uint64_t>::max();
  void start_ready(std::uint64_t held = kNoRead) {
    if (finished || calmed) return;
    bool refused = false;
    while (!ready.empty() && running < kMaxConcurrentStreams && ready.front()->ready_in < held) {
      auto s = std::move(ready.front());
      ready.pop_front();
      if (s->closed) continue;
      if (!take_server_slot()) {
        refused = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
        continue;
      }
      ++running;
      s->handler_running = true;
      s->task = spawn(handle(shared_from_this(), s, HandlerSlot(shared_from_this())), "http2 stream");
    }
    if (refused) {
      log::debug(kTarget, "처리 중인 요청이 너무 많아 스트림을 거절했다",
                 {{"peer", peer}, {"limit", std::to_string(options().http2_handlers)}});
    }
    wake_writer();
  }

  // A stream reset from the client, counted against the connection's allowance. Past it the connection is
  // closed: nothing more of it is served, its peer is struck, and the handlers still running end with it.
  void count_reset() {
    const auto now = Clock::now();
    if (resets.take(now)) return;
    calmed = true;
    ready.clear();
    const std::size_t strikes = shared.strikes ? shared.strikes->strike(peer, now) : 1;
    // One line when a peer begins; its further closes while it keeps at it are only counted.
    if (strikes == 1) {
      log::warn(kTarget, "스트림을 너무 자주 끊는 HTTP/2 연결을 닫았다", {{"peer", peer}});
    } else {
      log::debug(kTarget, "스트림을 너무 자주 끊는 HTTP/2 연결을 닫았다", {{"peer", peer}, {"strikes", strikes}});
    }
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    wake_writer();
  }

  static asio::awaitable<void> handle(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s,
                                      [[maybe_unused]] HandlerSlot slot) {
    Response res;
    bool served = false;
    try {
      res = co_await self->shared.service->serve(s->req);
      served = true;
    } catch (const boost::system::system_error& e) {
      // A stream the client reset, or the hub's stop, ends its handler with the cancellation; that is no fault.
      if (!s->closed && e.code() != asio::error::operation_aborted)
        log::error(kTarget, "요청 처리 중 예외", {{"path", s->req.path}, {"error", e.what()}});
    } catch (const std::exception& e) {
      if (!s->closed) log::error(kTarget, "요청 처리 중 예외", {{"path", s->req.path}, {"error", e.what()}});
    }
    s->handler_running = false;
    if (!served) res = text_answer(500, "Internal Server Error");
    if (s->closed || self->finished) {
      if (auto* body = res.body.stream(); body && body->source) body->source->close();
      co_return;
    }
    self->answer(s, std::move(res));
  }

  // ---- answers ----

  static ssize_t read_bytes(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, s.bytes.size() - s.offset);
    std::memcpy(buf, s.bytes.data() + s.offset, n);
    s.offset += n;
    if (s.offset == s.bytes.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s.progress_at = kNever;
    } else {
      s.progress_at = Clock::now();
    }
    return static_cast<ssize_t>(n);
  }

  static ssize_t read_stream(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    if (std::size_t avail = s.waiting(); avail > 0) {
      std::size_t n = std::min(length, avail);
      std::memcpy(buf, s.pending.data() + s.pending_off, n);
      s.pending_off += n;
      if (s.pending_off == s.pending.size()) {
        s.pending.clear();
        s.pending_off = 0;
        s.progress_at = kNever;
        if (s.source_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else {
        s.progress_at = Clock::now();
        if (s.pending_off >= kStreamHighWater) {
          s.pending.erase(0, s.pending_off);
          s.pending_off = 0;
        }
      }
      if (s.drained) s.drained->cancel();
      return static_cast<ssize_t>(n);
    }
    if (s.source_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }

  void answer(const std::shared_ptr<Stream>& s, Response res) {
    // HTTP/2 has no connection upgrade: the route's WebSocket is for HTTP/1.1 clients.
    if (res.upgrade) res = empty_answer(505);
    s->res = std::move(res);
    auto& r = s->res;
    const bool head = s->req.method == "HEAD";
    const bool bodiless = bodiless_status(r.status);
    const bool streamed = r.body.is_stream();
    StreamBody* body = r.body.stream();
    // After a GOAWAY (a stop, the seat given up) a stream that would keep the connection open ends with its head.
    const bool with_stream = streamed && !head && !bodiless && body->source && !goaway;
    if (streamed && !with_stream && body->source) body->source->close();

    // The fields point into the answer, which the stream keeps; nghttp2 copies them as it takes the answer. Only a
    // name that is not lower case yet and the numbers need text of their own, kept here (reserved up front, so
    // nothing moves once pointed at).
    std::vector<std::string> owned;
    owned.reserve(r.headers.size() + 2);
    auto own = [&owned](std::string text) -> std::string_view { return owned.emplace_back(std::move(text)); };
    std::vector<nghttp2_nv> nva;
    nva.reserve(r.headers.size() + 2);
    nva.push_back(make_nv(":status", own(std::to_string(r.status))));
    bool has_length = false;
    for (const auto& h : r.headers) {
      std::string_view name = h.name;
      if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) name = own(lower(name));
      if (!sendable(name, h.value)) continue;
      if (name == "content-length") {
        // Kept as the layers gave it only where no body goes out; otherwise the body's own length.
        if (!(head || bodiless) || streamed) continue;
        has_length = true;
      }
      nva.push_back(make_nv(name, h.value));
    }
    if (!streamed && !bodiless && !(head && has_length)) {
      nva.push_back(make_nv("content-length", own(std::to_string(r.body.bytes().size()))));
    }

    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    const nghttp2_data_provider* data = nullptr;
    if (with_stream) {
      provider.read_callback = &Impl::read_stream;
      data = &provider;
    } else if (!streamed && !head && !bodiless && !r.body.bytes().empty()) {
      s->bytes = r.body.bytes();
      s->progress_at = Clock::now();
      provider.read_callback = &Impl::read_bytes;
      data = &provider;
    }
    if (int rv = nghttp2_submit_response(session, s->id, nva.data(), nva.size(), data); rv != 0) {
      log::error(kTarget, "HTTP/2 답을 보내지 못했다", {{"path", s->req.path}, {"error", nghttp2_strerror(rv)}});
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      wake_writer();
      return;
    }
    if (with_stream) {
      // An open stream does not hold up a graceful stop.
      release(*s);
      s->source = body->source;
      s->encoder = body->encoder;
      s->drained = std::make_unique<asio::steady_timer>(executor);
      if (body->keep_alive.count() > 0)
        spawn(s->source->keep_alive(body->keep_alive, body->keep_alive_chunk), "http2 event stream keep-alive");
      spawn(pump(shared_from_this(), s), "http2 event stream");
    }
    wake_writer();
  }

  // Moves chunks from the event stream to the session, pausing while the client's window keeps them waiting.
  static asio::awaitable<void> pump(std::shared_ptr<Impl> self, std::shared_ptr<Stream> s) {
    auto source = s->source;
    while (!s->closed) {
      if (s->waiting() >= kStreamHighWater) {
        s->drained->expires_at(Clock::time_point::max());
        co_await s->drained->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto chunk = co_await source->next();
      if (s->closed) break;
      if (!chunk) {
        if (s->encoder) self->queue(*s, s->encoder->finish());
        s->source_done = true;
        self->resume(*s);
        break;
      }
      if (s->encoder) {
        *chunk = s->encoder->update(*chunk, true);
        if (chunk->empty()) continue;
      }
      self->queue(*s, std::move(*chunk));
    }
    source->close();
  }

  void queue(Stream& s, std::string chunk) {
    if (chunk.empty()) return;
    if (s.waiting() == 0) {
      s.progress_at = Clock::now();
      nudge(after(s.progress_at, options().write_timeout));
    }
    s.pending += chunk;
    resume(s);
  }

  void resume(Stream& s) {
    if (s.closed || finished) return;
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session, s.id);
    }
    wake_writer();
  }

  // The stream is over for the hub: its handler is cancelled, its event stream closed, its count released.
  void end_stream(const std::shared_ptr<Stream>& s) {
    s->closed = true;
    release(*s);
    if (s->source) s->source->close();
    if (s->drained) s->drained->cancel();
    // The abort reaches the handler later, on the strand, not from inside the session's callback: the
    // handler's cancellation may run code of its own.
    if (s->handler_running) s->task.abort();
  }

  // ---- the connection's tasks ----

  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    std::array<char, 16 * 1024> buf;
    for (;;) {
      auto [ec, n] = co_await self->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (self->finished) break;
      if (ec) {
        if (!benign(ec)) log::debug(kTarget, "HTTP/2 연결을 읽지 못했다", {{"error", ec.message()}});
        self->peer_gone = true;
        self->wake_writer();
        break;
      }
      self->feed(buf.data(), n);
    }
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      if (failed || peer_gone) break;
      out.clear();
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          log::debug(kTarget, "HTTP/2 프레임을 만들지 못했다", {{"error", nghttp2_strerror(static_cast<int>(n))}});
          failed = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (failed) break;
      if (!out.empty()) {
        write_started = Clock::now();
        nudge(after(write_started, options().write_timeout));
        const bool with_goaway = std::exchange(goaway_framed, false);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        write_started = kNever;
        if (with_goaway) release_goaway();
        if (ec) {
          if (!benign(ec)) log::debug(kTarget, "HTTP/2 연결에 쓰지 못했다", {{"error", ec.message()}});
          break;
        }
        continue;
      }
      if (closing || (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0)) break;
      if (wake_pending) {
        wake_pending = false;
        continue;
      }
      wake->expires_at(Clock::time_point::max());
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      wake_pending = false;
    }
  }

  Clock::time_point next_deadline() const {
    auto next = std::min(after(write_started, options().write_timeout), after(block_since, options().header_timeout));
    if (streams.empty() && !idle_closed) next = std::min(next, after(idle_since, options().header_timeout));
    for (const auto& [id, s] : streams) {
      next = std::min({next, s->body_deadline, s->rate_check, after(s->progress_at, options().write_timeout)});
    }
    return next;
  }

  void check_deadlines(Clock::time_point now) {
    if (now >= after(write_started, options().write_timeout)) {
      // The client stopped reading: the connection goes, and the writer with it.
      write_started = kNever;
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (now >= after(block_since, options().header_timeout)) {
      // A header block left unfinished for the head time: the connection's decoding context waits on its end, so
      // nothing more of the connection can be read; it ends (GOAWAY), what it held with it.
      block_since = kNever;
      if (!calmed) {
        calmed = true;
        ready.clear();
        log::debug(kTarget, "머리를 끝내지 않은 HTTP/2 연결을 닫는다", {{"peer", peer}});
        nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        closing = true;
      }
    }
    if (streams.empty() && !idle_closed && now >= after(idle_since, options().header_timeout)) {
      idle_closed = true;
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    }
    for (const auto& [id, s] : streams) {
      // A body below the rate floor or past the body time, or an answer the client's window has held back too
      // long. The stream's room in the budget goes with it.
      const bool slow = now >= s->rate_check && !keeps_rate(*s, now);
      if (slow || now >= s->body_deadline || now >= after(s->progress_at, options().write_timeout)) {
        s->body_deadline = kNever;
        s->rate_check = kNever;
        s->progress_at = kNever;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
    wake_writer();
  }

  static asio::awaitable<void> watch(std::shared_ptr<Impl> self) {
    while (!self->finished) {
      self->watchdog->expires_at(self->next_deadline());
      co_await self->watchdog->async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->finished) break;
      self->check_deadlines(Clock::now());
    }
  }

  void shutdown() {
    if (finished || goaway || !session) return;
    goaway = true;
    if (nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                              NGHTTP2_NO_ERROR, nullptr, 0) == 0 &&
        shared.in_flight) {
      goaway_counted = true;
      ++*shared.in_flight;
    }
    // Open event streams end now, as on HTTP/1.1: the client reads their end, and the stop does not wait for them.
    for (auto& [id, s] : streams) {
      if (s->source) s->source->close();
    }
    // Nor does it wait for what nothing has been served of, as on HTTP/1.1 where such connections close: a header
    // block left unfinished (the connection's decoding waits on its end: it ends) or a body still coming (its
    // stream is reset).
    if (block_since != kNever) {
      end_unfinished_block_at_stop();
    } else {
      for (auto& [id, s] : streams) {
        if (!s->request_done && !s->dispatched) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
    wake_writer();
  }

  // At a stop, a connection whose header block is unfinished ends (its decoding waits on the block's end, and
  // nothing of that request has been served), but only once the answers under way on its other streams are out: the
  // session's end would drop them.
  void end_unfinished_block_at_stop() {
    if (!goaway || block_since == kNever || finished) return;
    for (const auto& [id, s] : streams) {
      if (id != block_stream && s->dispatched) return;
    }
    block_since = kNever;
    nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    closing = true;
    wake_writer();
  }

  void drop() {
    if (dropped || finished) return;
    dropped = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    if (watchdog) watchdog->cancel();  // also ends a strike's wait
  }

  void release_goaway() {
    if (!std::exchange(goaway_counted, false)) return;
    --*shared.in_flight;
  }

  void finish() {
    finished = true;
    release_goaway();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    wake->cancel();
    watchdog->cancel();
    auto open = std::move(streams);
    streams.clear();
    for (auto& [id, s] : open) end_stream(s);
  }

  asio::awaitable<void> serve(std::string received) {
    executor = co_await asio::this_coro::executor;
    wake = std::make_unique<asio::steady_timer>(executor);
    watchdog = std::make_unique<asio::steady_timer>(executor);
    children_done = std::make_unique<asio::steady_timer>(executor);
    if (shared.strikes) {
      if (auto wait = shared.strikes->delay(peer, Clock::now()); wait.count() > 0) {
        watchdog->expires_after(wait);
        co_await watchdog->async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (dropped) co_return;
    if (!start_session()) {
      log::error(kTarget, "HTTP/2 세션을 만들지 못했다");
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    feed(received.data(), received.size());
    if (shared.stopping && *shared.stopping) shutdown();
    auto self = shared_from_this();
    spawn(read_loop(self), "http2 reader");
    spawn(watch(self), "http2 watch");
    co_await write_loop();
    finish();
    while (children > 0) {
      children_done->expires_at(Clock::time_point::max());
      co_await children_done->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    nghttp2_session_del(session);
    session = nullptr;
  }
};

Http2Connection::Http2Connection(tcp::socket socket, Http2Shared shared, std::string peer,
                                 std::function<std::optional<std::uint32_t>()> peer_uid)
    : impl_(std::make_shared<Impl>(std::move(socket), std::move(shared), std::move(peer), std::move(peer_uid))) {}

Http2Connection::~Http2Connection() = default;

asio::awaitable<void> Http2Connection::run(std::string received) {
  auto impl = impl_;
  co_await impl->serve(std::move(received));
}

void Http2Connection::shutdown() { impl_->shutdown(); }

void Http2Connection::drop() { impl_->drop(); }

void Http2Connection::close_shed() { impl_->told_busy ? impl_->shutdown() : impl_->drop(); }

}  // namespace tavrel::adapters::http
