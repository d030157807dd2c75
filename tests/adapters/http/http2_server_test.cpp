// HTTP/2 with prior knowledge on the server's one port: the same answers as HTTP/1.1 through the same stack,
// driven by nghttp and h2load as child processes, and by a small in-test client where the test needs to reset a
// stream or watch GOAWAY frame by frame.
#include "adapters/http/http2_server.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "adapters/http/caps/head_meter.hpp"
#include "adapters/http/coding.hpp"
#include "adapters/http/sse.hpp"
#include "adapters/http/stack.hpp"
#include "support/temp_dir.hpp"
#include "adapters/http/test_util.hpp"
#include "support/async/process/process.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using tavrel::testing::run_coro;
using tavrel::testing::TempDir;
using tavrel::testing::write_file;

using Fields = std::vector<std::pair<std::string, std::string>>;

// ---- the hub under test: the real layers around a few routes of every kind ----

struct Counters {
  std::atomic<int> slow_started{0};
  std::atomic<int> slow_cancelled{0};
  std::atomic<int> producers_stopped{0};  // event producers that saw their client go
  std::atomic<int> late_streams{0};       // event streams whose handler waits before it answers
  // Handlers of /api/stubborn, which heed no reset and run until the gate opens.
  std::atomic<int> stubborn_running{0};
  std::atomic<int> stubborn_most{0};  // the most that ran at once
  std::atomic<bool> gate_open{false};
  std::mutex mutex;
  std::string last_host;
  std::string last_cookie;
  std::string last_peer;
};

std::string pattern(std::size_t n) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return out;
}

std::uint64_t fnv(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::size_t query_number(const Request& req, std::string_view key, std::size_t fallback) {
  auto at = req.query.find(std::string(key) + "=");
  if (at == std::string::npos) return fallback;
  return std::stoul(req.query.substr(at + key.size() + 1));
}

// `count` events, then the end; with count 0, one every 2 ms until the client has gone.
asio::awaitable<void> produce(std::shared_ptr<EventStream> stream, std::size_t count,
                              std::shared_ptr<Counters> counters) {
  SseSender out(std::move(stream));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t i = 1; count == 0 || i <= count; ++i) {
    SseEvent event{"tick", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pattern(40) + "\"}",
                   "e-" + std::to_string(i)};
    if (!co_await out.send(event)) {
      ++counters->producers_stopped;
      co_return;
    }
    if (count == 0) {
      pause.expires_after(2ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  out.finish();
}

std::shared_ptr<Stack> make_stack(std::shared_ptr<Counters> counters) {
  Router r;
  r.add("GET", "/api/json", [](Request&, const PathParams&) -> asio::awaitable<Response> {
    co_return json_answer(200, "{\"items\":\"" + pattern(300) + "\",\"ok\":true}");
  });
  r.add("GET", "/api/big", [](Request& req, const PathParams&) -> asio::awaitable<Response> {
    Response res = text_answer(200, pattern(query_number(req, "n", 1 << 20)));
    res.headers.set("content-type", "application/octet-stream");
    co_return res;
  });
  r.add("POST", "/api/upload", [](Request& req, const PathParams&) -> asio::awaitable<Response> {
    if (req.body_too_large()) co_return text_answer(413, "Failed to buffer the request body: length limit exceeded");
    co_return json_answer(200, "{\"bytes\":" + std::to_string(req.body.size()) + ",\"fnv\":" +
                                   std::to_string(fnv(req.body)) + "}");
  });
  // Takes the query's number of bytes from the request's build room; says how that went and the body's length.
  r.add("POST", "/api/room", [](Request& req, const PathParams&) -> asio::awaitable<Response> {
    std::string said = "none";
    if (req.build_room != nullptr) {
      const auto grant = req.build_room->take(static_cast<std::size_t>(std::stoull(req.query)));
      said = grant == json::BuildRoom::Grant::yes ? "yes" : grant == json::BuildRoom::Grant::busy ? "busy" : "never";
    }
    co_return text_answer(200, said + " " + (req.body_length ? std::to_string(*req.body_length) : "unknown"));
  });
  r.add("GET", "/api/events", [counters](Request& req, const PathParams&) -> asio::awaitable<Response> {
    auto ex = co_await asio::this_coro::executor;
    if (const auto after = query_number(req, "after", 0); after > 0) {
      ++counters->late_streams;
      asio::steady_timer t(ex, std::chrono::milliseconds(after));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto stream = std::make_shared<EventStream>(ex);
    asio::co_spawn(ex, produce(stream, query_number(req, "n", 0), counters), asio::detached);
    co_return sse_answer(stream, 60s, "keep-alive");
  });
  r.add("GET", "/api/slow", [counters](Request& req, const PathParams&) -> asio::awaitable<Response> {
    ++counters->slow_started;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(query_number(req, "ms", 300)));
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) ++counters->slow_cancelled;
    co_return text_answer(200, "slow done");
  });
  r.add("GET", "/api/stubborn", [counters](Request&, const PathParams&) -> asio::awaitable<Response> {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    const int now = ++counters->stubborn_running;
    for (int most = counters->stubborn_most; now > most && !counters->stubborn_most.compare_exchange_weak(most, now);) {
    }
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!counters->gate_open) {
      pause.expires_after(2ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --counters->stubborn_running;
    co_return text_answer(200, "let through");
  });
  r.add("GET", "/api/nothing", [](Request&, const PathParams&) -> asio::awaitable<Response> {
    co_return empty_answer(204);
  });
  // An upload whose head must carry "x-key: yes".
  r.add(
      "POST", "/api/guarded",
      [](Request& req, const PathParams&) -> asio::awaitable<Response> {
        co_return json_answer(200, "{\"bytes\":" + std::to_string(req.body.size()) + "}");
      },
      [](const Request& head) -> std::optional<Response> {
        if (head.headers.get("x-key") == "yes") return std::nullopt;
        return text_answer(401, "no key");
      });
  Guard guard = [counters](Request& req, const Next& next) -> asio::awaitable<Response> {
    {
      std::lock_guard lock(counters->mutex);
      counters->last_host = std::string(req.headers.get("host").value_or("<none>"));
      counters->last_cookie = std::string(req.headers.get("cookie").value_or("<none>"));
      counters->last_peer = req.peer;
    }
    return next(req);
  };
  // Every body is the owner's: the whole budget is the tests' to fill.
  return std::make_shared<Stack>(std::move(r), CorsPolicy::parse(std::string_view("https://app.example")), guard,
                                 [](const Request&) { return BodyCaller::the_owner(); });
}

struct Hub {
  explicit Hub(ServerOptions options = {}) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    server = std::make_unique<HttpServer>(std::move(acceptor), make_stack(counters), options);
    port = server->local_endpoint().port();
    asio::co_spawn(io, server->run(), asio::detached);
    for (auto& t : threads) t = std::thread([this] { io.run(); });
  }
  ~Hub() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  void stop(std::chrono::milliseconds limit) { asio::co_spawn(io, server->stop(limit), asio::use_future).get(); }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::unique_ptr<HttpServer> server;
  unsigned short port = 0;
  std::array<std::thread, 2> threads;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- clients ----

struct Ask {
  std::string method;
  std::string target;
  Fields headers;
  std::string body;
};

struct Answer {
  unsigned status = 0;
  Fields headers;  // lower-case names, sorted; connection-level fields left out
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
};

void normalise(Answer& a) {
  std::erase_if(a.headers, [](const auto& h) {
    return h.first == "connection" || h.first == "keep-alive" || h.first == "transfer-encoding";
  });
  std::sort(a.headers.begin(), a.headers.end());
}

// One request on a fresh HTTP/1.1 connection.
Answer http1(unsigned short port, const Ask& ask) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(ask.method), ask.target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [n, v] : ask.headers) req.insert(n, v);
  if (!ask.body.empty()) {
    req.body() = ask.body;
    req.prepare_payload();
  }
  bhttp::write(socket, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(64 * 1024 * 1024);
  p.skip(ask.method == "HEAD");
  bhttp::read(socket, buffer, p);
  auto res = p.release();
  Answer a;
  a.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    a.headers.emplace_back(std::move(name), std::string(f.value()));
  }
  a.body = res.body();
  normalise(a);
  return a;
}

async::Output run_tool(std::string program, std::vector<std::string> args) {
  async::Command cmd{std::move(program), std::move(args), {}, {}};
  async::RunOptions options;
  options.time_limit_ms = 60'000;
  auto out = run_coro(async::run(std::move(cmd), options));
  if (!out) throw std::runtime_error(out.error().text);
  return std::move(*out);
}

// One request over HTTP/2 by nghttp: status and headers from its HAR record, the body from its output (which
// nghttp inflates when the answer is gzip).
Answer nghttp(const Hub& hub, const Ask& ask, std::vector<std::string> extra = {}) {
  TempDir dir;
  std::vector<std::string> args = {"-r", (dir / "har.json").string(), "-t", "30s"};
  if (ask.method != "GET" && ask.method != "POST") args.insert(args.end(), {"-H", ":method: " + ask.method});
  for (const auto& [n, v] : ask.headers) args.insert(args.end(), {"-H", n + ": " + v});
  if (!ask.body.empty()) {
    write_file(dir / "body", ask.body);
    args.insert(args.end(), {"-d", (dir / "body").string()});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(hub.url(ask.target));
  auto run = run_tool("nghttp", args);
  EXPECT_TRUE(run.status.success()) << run.err;
  auto har = json::parse(tavrel::testing::read_file(dir / "har.json"));
  EXPECT_TRUE(har.has_value());
  Answer a;
  if (!har) return a;
  const auto& entries = har->get("log").get("entries").as_array();
  EXPECT_EQ(entries.size(), 1u);
  if (entries.empty()) return a;
  for (const auto& h : entries[0].get("response").get("headers").as_array()) {
    const auto& name = h.get("name").as_string();
    if (name == ":status") {
      a.status = static_cast<unsigned>(std::stoul(h.get("value").as_string()));
    } else {
      a.headers.emplace_back(name, h.get("value").as_string());
    }
  }
  a.body = std::move(run.out);
  normalise(a);
  return a;
}

// What the server sends within a short slice (a test's condition may turn true on the server's side with nothing
// sent to the client); 0 when nothing came, and `eof` set when the server closed the connection.
std::size_t read_briefly(asio::io_context& io, tcp::socket& socket, std::span<char> buf, bool& eof) {
  boost::system::error_code ec;
  std::size_t n = 0;
  bool completed = false;
  socket.async_read_some(asio::buffer(buf.data(), buf.size()), [&](boost::system::error_code e, std::size_t got) {
    ec = e;
    n = got;
    completed = true;
  });
  io.restart();
  io.run_for(10ms);
  if (!completed) {
    socket.cancel();
    io.restart();
    io.run();
  }
  if (ec && ec != asio::error::operation_aborted) eof = true;
  return ec ? 0 : n;
}

// A small HTTP/2 client over a blocking socket, for what the tools cannot do on cue: reset one stream, watch
// GOAWAY and the connection's end.
class H2Client {
 public:
  struct Reply {
    unsigned status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // RST_STREAM code when the stream was reset
  };

  explicit H2Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
               const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          auto& self = *static_cast<H2Client*>(user);
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            self.replies_[frame->hd.stream_id].status =
                static_cast<unsigned>(std::stoul(std::string(reinterpret_cast<const char*>(value), valuelen)));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
               void* user) {
          static_cast<H2Client*>(user)->replies_[id].body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
          auto& r = static_cast<H2Client*>(user)->replies_[id];
          r.closed = true;
          r.error = error;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto& self = *static_cast<H2Client*>(user);
          if (frame->hd.type == NGHTTP2_GOAWAY) {
            self.goaway = true;
            self.goaway_last_stream = frame->goaway.last_stream_id;
            self.goaway_error = frame->goaway.error_code;
          }
          return 0;
        });
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  std::int32_t get(const std::string& path, const Fields& extra = {}) {
    std::string authority = "127.0.0.1";
    std::vector<nghttp2_nv> nva = {nv(":method", "GET"), nv(":scheme", "http"), nv(":authority", authority),
                                   nv(":path", path)};
    for (const auto& [k, v] : extra) nva.push_back(nv(k, v));
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // A POST whose body is sent as fast as the server's windows let it: `length` announced (none: no
  // content-length), `endless`: bytes without end, else only what send_more hands over (the stream waits open).
  std::int32_t post(const std::string& path, std::optional<std::size_t> length, Fields extra, bool endless,
                    const std::string& method = "POST") {
    auto body = std::make_unique<Upload>();
    body->endless = endless;
    body->length = length;
    const std::string authority = "127.0.0.1";
    const std::string size = length ? std::to_string(*length) : "";
    std::vector<nghttp2_nv> nva = {nv(":method", method), nv(":scheme", "http"), nv(":authority", authority),
                                   nv(":path", path)};
    if (length) nva.push_back(nv("content-length", size));
    for (const auto& [k, v] : extra) nva.push_back(nv(k, v));
    nghttp2_data_provider provider{};
    provider.source.ptr = body.get();
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto& up = *static_cast<Upload*>(source->ptr);
      if (!up.endless) len = std::min({len, up.pending, up.length.value_or(SIZE_MAX) - up.sent});
      if (len == 0) return NGHTTP2_ERR_DEFERRED;
      std::memset(buf, 'u', len);
      up.sent += len;
      if (!up.endless) up.pending -= len;
      if (up.length && up.sent == *up.length) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(len);
    };
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    uploads_[id] = std::move(body);
    return id;
  }
  // The body bytes the client has given its session for the stream (sent, or about to be).
  std::size_t sent(std::int32_t id) { return uploads_.at(id)->sent; }
  // Lets `n` more bytes of a stream's body go (the body ends once its announced length is sent).
  void send_more(std::int32_t id, std::size_t n) {
    uploads_.at(id)->pending += n;
    nghttp2_session_resume_data(session_, id);
  }

  // Runs the connection until `done` holds (false when the server closes the connection or the limit passes
  // first).
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      flush();
      if (done()) return true;
      if (eof || std::chrono::steady_clock::now() > deadline) return false;
      std::array<char, 16 * 1024> buf;
      const auto n = read_briefly(io_, socket_, buf, eof);
      if (n == 0) continue;
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
    }
  }

  Reply& reply(std::int32_t id) { return replies_[id]; }

  bool goaway = false;
  std::int32_t goaway_last_stream = -1;
  std::uint32_t goaway_error = 0;
  bool eof = false;  // the server closed the connection

 private:
  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }
  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) {
        eof = true;
        return;
      }
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Reply> replies_;
  struct Upload {
    bool endless = false;
    std::optional<std::size_t> length;
    std::size_t pending = 0;  // bytes send_more let go that are not sent yet
    std::size_t sent = 0;
  };
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
};

// ---- tests ----

struct Case {
  std::string name;
  Ask ask;
};

TEST(Http2Server, AnswersEveryKindOfRouteAsHttp11Does) {
  ServerOptions options;
  options.header_limit = 8 * 1024;
  Hub hub(options);
  const Fields identity = {{"accept-encoding", "identity"}};
  const std::vector<Case> cases = {
      {"json", {"GET", "/api/json?x=1", identity, {}}},
      {"json gzip", {"GET", "/api/json", {{"accept-encoding", "gzip"}}, {}}},
      {"json zstd", {"GET", "/api/json", {{"accept-encoding", "zstd"}}, {}}},
      {"cors origin", {"GET", "/api/json", {{"accept-encoding", "identity"}, {"origin", "https://app.example"}}, {}}},
      {"preflight",
       {"OPTIONS", "/api/json", {{"origin", "https://app.example"}, {"access-control-request-method", "POST"}}, {}}},
      {"head", {"HEAD", "/api/json", identity, {}}},
      {"no content", {"GET", "/api/nothing", identity, {}}},
      {"unknown path", {"GET", "/api/none", identity, {}}},
      {"wrong method", {"POST", "/api/json", identity, "x"}},
      {"large answer", {"GET", "/api/big?n=300000", identity, {}}},
      {"events", {"GET", "/api/events?n=20", identity, {}}},
      {"events gzip", {"GET", "/api/events?n=20", {{"accept-encoding", "gzip"}}, {}}},
      {"upload", {"POST", "/api/upload", {{"accept-encoding", "identity"}, {"content-type", "application/octet-stream"}},
                  pattern(3 * 1024 * 1024 + 17)}},
      {"headers too large", {"GET", "/api/json", {{"accept-encoding", "identity"}, {"x-big", pattern(9000)}}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer one = http1(hub.port, c.ask);
    Answer two = nghttp(hub, c.ask);
    EXPECT_EQ(two.status, one.status);
    EXPECT_EQ(two.headers, one.headers);
    // nghttp inflates a gzip body; the equal content-length above shows the bytes on the wire were the same.
    std::string expected = one.body;
    if (one.header("content-encoding") == "gzip") expected = decompress(Coding::gzip, one.body).value_or("<bad gzip>");
    EXPECT_EQ(two.body.size(), expected.size());
    EXPECT_TRUE(two.body == expected);
  }
}

TEST(Http2Server, RequestCarriesTheAuthorityAsHostAndTheCookiesJoined) {
  Hub hub;
  Ask ask{"GET", "/api/json", {{"cookie", "a=1"}, {"cookie", "b=2"}}, {}};
  auto a = nghttp(hub, ask);
  EXPECT_EQ(a.status, 200u);
  std::lock_guard lock(hub.counters->mutex);
  EXPECT_EQ(hub.counters->last_host, "127.0.0.1:" + std::to_string(hub.port));
  EXPECT_EQ(hub.counters->last_cookie, "a=1; b=2");
  EXPECT_EQ(hub.counters->last_peer, "127.0.0.1");
}

TEST(Http2Server, TakesBodiesUpToTheLimitAndRefusesLongerOnesWith413) {
  Hub hub;
  const Fields type = {{"content-type", "application/octet-stream"}, {"accept-encoding", "identity"}};
  std::string body = pattern(kBodyLimit);
  auto fits = nghttp(hub, {"POST", "/api/upload", type, body});
  EXPECT_EQ(fits.status, 200u);
  EXPECT_EQ(fits.body, "{\"bytes\":" + std::to_string(kBodyLimit) + ",\"fnv\":" + std::to_string(fnv(body)) + "}");

  body.push_back('!');
  Ask over{"POST", "/api/upload", type, body};
  auto refused = nghttp(hub, over);
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  // Without a declared length the limit is found while reading.
  auto unsized = nghttp(hub, over, {"--no-content-length"});
  EXPECT_EQ(unsized.status, 413u);
  EXPECT_TRUE(eventually([&] { return hub.server->requests_in_flight() == 0; }));
}

// What a stream's readers build is taken from its hold on the body budget, beside its body: past the whole budget
// it is refused as never. The announced length comes with the request.
TEST(Http2Server, AStreamsBuildRoomIsItsHoldOnTheBodyBudget) {
  ServerOptions options;
  options.body_budget = 8 << 20;  // room to spare for a stream of the case before that may not have gone yet
  Hub hub(options);
  const Fields type = {{"content-type", "application/octet-stream"}, {"accept-encoding", "identity"}};
  const std::string body(1 << 20, 'b');
  struct Case {
    std::string target;
    std::vector<std::string> flags;
    const char* answer;
  };
  const Case cases[] = {
      {"/api/room?" + std::to_string(1 << 20), {}, "yes 1048576"},
      {"/api/room?" + std::to_string((7 << 20) + 1), {}, "never 1048576"},  // with its body, a byte past the budget
      {"/api/room?1000", {"--no-content-length"}, "yes unknown"},
  };
  for (const auto& c : cases) {
    auto got = nghttp(hub, {"POST", c.target, type, body}, c.flags);
    EXPECT_EQ(got.status, 200u) << c.target;
    EXPECT_EQ(got.body, c.answer) << c.target;
  }
}

// A stream's body holds room in the body budget before any of it comes (its announced length, else a stream
// window): one that finds no room is answered 503 and reset, and a head that refuses its request is answered and
// reset without taking room at all.
TEST(Http2Server, BodiesHoldRoomInTheBudgetBeforeTheyCome) {
  ServerOptions options;
  options.body_budget = 3 << 20;
  Hub hub(options);
  H2Client client(hub.port);
  const Fields key = {{"x-key", "yes"}};
  const auto refused = client.post("/api/guarded", 2 << 20, {}, false);
  const auto first = client.post("/api/guarded", (3 << 20) / 2, key, false);
  const auto second = client.post("/api/guarded", std::nullopt, key, false);  // holds one window, 1 MiB
  const auto third = client.post("/api/guarded", 1 << 20, key, false);
  ASSERT_TRUE(client.until([&] { return client.reply(third).closed && client.reply(refused).closed; }));
  EXPECT_EQ(client.reply(refused).status, 401u);
  EXPECT_EQ(client.reply(refused).body, "no key");
  EXPECT_EQ(client.reply(third).status, 503u);
  EXPECT_EQ(client.reply(first).status, 0u);  // still waiting for their bodies
  EXPECT_EQ(client.reply(second).status, 0u);
  // The room of a stream that goes comes back.
  client.reset(first);
  const auto fourth = client.post("/api/guarded", 1 << 20, key, false);
  ASSERT_TRUE(client.until([&] { return client.reply(first).closed; }));
  client.until([&] { return client.reply(fourth).closed; }, 300ms);
  EXPECT_FALSE(client.reply(fourth).closed);
}

// A body that its route does not take (an unknown path, a method that carries none) is never taken: the stream is
// answered at once and holds no room, whatever it announced.
TEST(Http2Server, ABodyTheRouteDoesNotTakeHoldsNoRoom) {
  ServerOptions options;
  options.body_budget = 3 << 20;
  Hub hub(options);
  H2Client client(hub.port);
  const auto unknown = client.post("/api/none", 2 << 20, {}, false);
  const auto get = client.post("/api/nothing", 2 << 20, {}, false, "GET");
  const auto wrong = client.post("/api/json", 2 << 20, {}, false);
  ASSERT_TRUE(client.until([&] {
    return client.reply(unknown).closed && client.reply(get).closed && client.reply(wrong).closed;
  }));
  EXPECT_EQ(client.reply(unknown).status, 404u);
  EXPECT_EQ(client.reply(get).status, 204u);
  EXPECT_EQ(client.reply(wrong).status, 405u);
  // Nothing of the budget went to them: an upload of most of it is read to its end.
  const auto upload = client.post("/api/guarded", (3 << 20) - 1, {{"x-key", "yes"}}, false);
  client.send_more(upload, (3 << 20) - 1);
  ASSERT_TRUE(client.until([&] { return client.reply(upload).closed; }, 10s));
  EXPECT_EQ(client.reply(upload).status, 200u);
  EXPECT_EQ(client.reply(upload).body, "{\"bytes\":" + std::to_string((3 << 20) - 1) + "}");
}

// A body must keep to the rate floor, as over HTTP/1.1: a stream whose body trickles (here: never comes) is reset
// once a window ends below the floor, long before the body time, and its room in the budget is given back; one
// that keeps to the floor is read to its end.
TEST(Http2Server, ABodyBelowTheRateFloorIsResetAndGivesItsRoomBack) {
  ServerOptions options;
  options.header_timeout = 30s;
  options.body_timeout = 60s;
  options.body_rate_window = 400ms;
  options.body_rate_floor = 100;
  options.body_budget = 150'000;
  Hub hub(options);
  H2Client client(hub.port);
  const Fields key = {{"x-key", "yes"}};
  const auto since = std::chrono::steady_clock::now();
  const auto silent = client.post("/api/guarded", 100'000, key, false);
  const auto trickle = client.post("/api/guarded", 40'000, key, false);
  client.send_more(trickle, 50);  // half the floor in the first window
  ASSERT_TRUE(client.until([&] { return client.reply(silent).closed && client.reply(trickle).closed; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - since, 5s);
  for (auto id : {silent, trickle}) {
    EXPECT_EQ(client.reply(id).status, 0u);
    EXPECT_EQ(client.reply(id).error, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  }
  // 5,000 bytes every 50 ms: far above the floor. Its 100,000 bytes find room only if the silent stream's is back.
  const auto steady = client.post("/api/guarded", 100'000, key, false);
  auto next = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.until([&] {
    if (std::chrono::steady_clock::now() >= next && client.sent(steady) < 100'000) {
      client.send_more(steady, 5'000);
      next += 50ms;
    }
    return client.reply(steady).closed;
  }, 20s));
  EXPECT_EQ(client.reply(steady).status, 200u);
  EXPECT_EQ(client.reply(steady).body, "{\"bytes\":100000}");
  EXPECT_TRUE(eventually([&] { return hub.server->requests_in_flight() == 0; }));
}

// A body of unknown length is let in only as far as the budget has room: the stream's window is given back
// within its hold, so the client never sends more than the budget before the stream is refused.
TEST(Http2Server, FlowControlKeepsAnUnsizedBodyWithinTheBudget) {
  ServerOptions options;
  options.body_budget = 3 << 20;
  Hub hub(options);
  H2Client client(hub.port);
  const auto endless = client.post("/api/guarded", std::nullopt, {{"x-key", "yes"}}, true);
  ASSERT_TRUE(client.until([&] { return client.reply(endless).closed; }, 10s));
  EXPECT_EQ(client.reply(endless).status, 503u);
  EXPECT_LE(client.sent(endless), std::size_t{3} << 20);
  EXPECT_GE(client.sent(endless), std::size_t{2} << 20);
  // The connection still serves, and the room is back.
  const auto after = client.get("/api/nothing");
  ASSERT_TRUE(client.until([&] { return client.reply(after).closed; }));
  EXPECT_EQ(client.reply(after).status, 204u);
}

TEST(Http2Server, RespectsASmallClientWindowForBytesAndEvents) {
  Hub hub;
  const Fields identity = {{"accept-encoding", "identity"}};
  // A 1023-byte window: every few frames wait for the client's WINDOW_UPDATE.
  auto big = nghttp(hub, {"GET", "/api/big?n=200000", identity, {}}, {"-w", "10", "-W", "12"});
  EXPECT_EQ(big.status, 200u);
  EXPECT_TRUE(big.body == pattern(200000));

  Ask events{"GET", "/api/events?n=2000", identity, {}};
  auto slow = nghttp(hub, events, {"-w", "10", "-W", "12"});
  EXPECT_TRUE(slow.body == http1(hub.port, events).body);
  EXPECT_NE(slow.body.find("id: e-2000\n\n"), std::string::npos);
}

TEST(Http2Server, ServesManyStreamsOnOneConnection) {
  Hub hub;
  auto run = run_tool("h2load", {"-n", "2000", "-c", "1", "-m", "100", hub.url("/api/json")});
  EXPECT_TRUE(run.status.success()) << run.err;
  EXPECT_NE(run.out.find("requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed"),
            std::string::npos)
      << run.out;

  // Answers of every kind interleaved on one connection.
  auto mixed = run_tool("nghttp", {"-n", "-s", "-m", "30", hub.url("/api/json"), hub.url("/api/events?n=50"),
                                   hub.url("/api/big?n=100000"), hub.url("/api/slow?ms=20")});
  EXPECT_TRUE(mixed.status.success()) << mixed.err;
  std::size_t ok = 0;
  for (std::size_t at = 0; (at = mixed.out.find(" 200 ", at)) != std::string::npos; ++at) ++ok;
  EXPECT_EQ(ok, 120u) << mixed.out;
}

TEST(Http2Server, AStreamResetMidAnswerEndsItsHandlerAndLeavesTheConnectionServing) {
  Hub hub;
  H2Client client(hub.port);
  auto events = client.get("/api/events");
  auto slow = client.get("/api/slow?ms=20000");
  ASSERT_TRUE(client.until([&] {
    return client.reply(events).body.find("id: e-3\n") != std::string::npos && hub.counters->slow_started == 1;
  }));
  client.reset(events);
  client.reset(slow);
  ASSERT_TRUE(client.until([&] { return hub.counters->producers_stopped == 1 && hub.counters->slow_cancelled == 1; }));

  auto after = client.get("/api/json");
  ASSERT_TRUE(client.until([&] { return client.reply(after).closed; }));
  EXPECT_EQ(client.reply(after).status, 200u);
  EXPECT_NE(client.reply(after).body.find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(client.reply(slow).status, 0u);  // never answered
  EXPECT_EQ(hub.server->requests_in_flight(), 0u);

  // A client that vanishes mid-stream leaves the hub as healthy.
  {
    auto gone = std::make_unique<H2Client>(hub.port);
    auto id = gone->get("/api/events");
    ASSERT_TRUE(gone->until([&] { return !gone->reply(id).body.empty(); }));
  }
  EXPECT_TRUE(eventually([&] { return hub.counters->producers_stopped == 2; }));
  EXPECT_EQ(nghttp(hub, {"GET", "/api/json", {}, {}}).status, 200u);
}

TEST(Http2Server, GracefulStopSendsGoawayAndFinishesOpenRequests) {
  Hub hub;
  H2Client idle(hub.port);
  auto first = idle.get("/api/json");
  ASSERT_TRUE(idle.until([&] { return idle.reply(first).closed; }));
  // An open event stream is ended by the stop, not waited for.
  H2Client listening(hub.port);
  auto ticks = listening.get("/api/events");
  ASSERT_TRUE(listening.until([&] { return !listening.reply(ticks).body.empty(); }));

  H2Client busy(hub.port);
  auto slow = busy.get("/api/slow?ms=300");
  ASSERT_TRUE(busy.until([&] { return hub.counters->slow_started == 1; }));
  // So is one whose handler answers with it only after the GOAWAY: it ends with its head.
  H2Client late(hub.port);
  auto late_ticks = late.get("/api/events?after=300");
  ASSERT_TRUE(late.until([&] { return hub.counters->late_streams == 1; }));

  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] { hub.stop(5s); });
  EXPECT_TRUE(busy.until([&] { return busy.goaway && busy.reply(slow).closed; }));
  EXPECT_EQ(busy.goaway_last_stream, slow);
  EXPECT_EQ(busy.reply(slow).status, 200u);
  EXPECT_EQ(busy.reply(slow).body, "slow done");
  EXPECT_FALSE(busy.until([] { return false; }, 2s));
  EXPECT_TRUE(busy.eof);

  EXPECT_FALSE(idle.until([] { return false; }, 2s));
  EXPECT_TRUE(idle.goaway);
  EXPECT_TRUE(idle.eof);
  EXPECT_TRUE(listening.until([&] { return listening.reply(ticks).closed && listening.eof; }));
  EXPECT_EQ(listening.reply(ticks).status, 200u);
  EXPECT_TRUE(late.until([&] { return late.reply(late_ticks).closed && late.eof; }));
  EXPECT_EQ(late.reply(late_ticks).status, 200u);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(hub.server->requests_in_flight(), 0u);
}

// A connection whose streams have all closed is idle, as one between requests on HTTP/1.1: at the cap it gives its
// seat up for a newcomer, while one with a request under way keeps its seat and its stream, whether its handler is
// at work or its body is still coming in (though it has waited longer than the idle one).
TEST(Http2Server, AConnectionWithNoStreamUnderWayGivesItsSeatUpAtTheCap) {
  for (const bool uploading : {false, true}) {
    SCOPED_TRACE(uploading ? "a body coming in" : "a handler at work");
    ServerOptions options;
    options.max_connections = 2;
    Hub hub(options);
    H2Client busy(hub.port);
    std::int32_t upload = 0;
    if (uploading) {
      upload = busy.post("/api/upload", 2000, {}, false);
      busy.send_more(upload, 1000);
      ASSERT_TRUE(busy.until([&] { return busy.sent(upload) == 1000; }));
    } else {
      busy.get("/api/slow?ms=20000");
      ASSERT_TRUE(busy.until([&] { return hub.counters->slow_started == 1; }));
    }
    H2Client idle(hub.port);
    const auto first = idle.get("/api/json");
    ASSERT_TRUE(idle.until([&] { return idle.reply(first).closed; }));
    EXPECT_EQ(http1(hub.port, {"GET", "/api/json", {}, {}}).status, 200u);
    EXPECT_FALSE(idle.until([] { return false; }, 10s));
    EXPECT_TRUE(idle.eof);
    EXPECT_FALSE(busy.until([] { return false; }, 1s));
    EXPECT_FALSE(busy.eof);
    EXPECT_EQ(hub.counters->slow_cancelled, 0);
    if (uploading) {
      busy.send_more(upload, 1000);
      ASSERT_TRUE(busy.until([&] { return busy.reply(upload).closed; }));
      EXPECT_EQ(busy.reply(upload).status, 200u);
    }
  }
}

// A connection of the owner's own user whose request a proxy relayed for someone else counts as a caller relayed
// from then on: past the room everyone but the owner gets, its request is refused with 503 and the connection
// ended, and the owner is still served.
TEST(Http2Server, ARelayedRequestLeavesTheOwnersRoomToTheOwner) {
  ServerOptions options;
  options.max_connections = 3;
  options.owner_room = 1;
  options.owner_uid = ::geteuid();
  Hub hub(options);
  const Fields relayed = {{"cf-connecting-ip", "203.0.113.9"}};
  std::vector<std::unique_ptr<H2Client>> tunnel;
  for (int i = 1; i <= 2; ++i) {
    tunnel.push_back(std::make_unique<H2Client>(hub.port));
    tunnel.back()->get("/api/slow?ms=20000", relayed);
    ASSERT_TRUE(tunnel.back()->until([&] { return hub.counters->slow_started == i; }));
  }
  H2Client past(hub.port);
  const auto id = past.get("/api/slow?ms=20000", relayed);
  EXPECT_TRUE(past.until([&] { return past.reply(id).closed; }));
  EXPECT_EQ(past.reply(id).status, 503u);
  EXPECT_TRUE(past.goaway);
  EXPECT_FALSE(past.until([] { return false; }, 10s));
  EXPECT_TRUE(past.eof);
  ASSERT_TRUE(tunnel[0]->until([&] { return hub.server->open_connections() == 2; }));
  EXPECT_EQ(http1(hub.port, {"GET", "/api/json", {}, {}}).status, 200u);
  EXPECT_EQ(hub.counters->slow_started, 2);
}

TEST(Http2Server, ClosesAnIdleConnectionAfterTheHeaderTimeout) {
  ServerOptions options;
  options.header_timeout = 200ms;
  Hub hub(options);
  H2Client client(hub.port);
  auto id = client.get("/api/json");
  ASSERT_TRUE(client.until([&] { return client.reply(id).closed; }));
  EXPECT_FALSE(client.until([] { return false; }, 3s));
  EXPECT_TRUE(client.goaway);
  EXPECT_TRUE(client.eof);
}

TEST(Http2Server, TellsHttp11FromTheHttp2PrefaceByteByByte) {
  Hub hub;
  // An HTTP/1.1 request that starts like the preface, sent in pieces.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), hub.port));
  for (std::string_view piece : {"P", "RI", " /api/json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"}) {
    asio::write(s, asio::buffer(piece));
    std::this_thread::sleep_for(5ms);
  }
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buffer, res);
  EXPECT_EQ(res.result_int(), 405);  // no PRI method on the route

  // The preface itself in pieces, then an empty SETTINGS frame: the server answers with its own SETTINGS.
  tcp::socket h2(io);
  h2.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), hub.port));
  for (std::string_view piece : {kHttp2Preface.substr(0, 3), kHttp2Preface.substr(3, 10), kHttp2Preface.substr(13)}) {
    asio::write(h2, asio::buffer(piece));
    std::this_thread::sleep_for(5ms);
  }
  const std::array<unsigned char, 9> settings{0, 0, 0, 4, 0, 0, 0, 0, 0};
  asio::write(h2, asio::buffer(settings));
  std::array<unsigned char, 9> head{};
  asio::read(h2, asio::buffer(head));
  EXPECT_EQ(head[3], 4);  // frame type SETTINGS
  EXPECT_EQ(head[8], 0);  // on stream 0
}

}  // namespace
}  // namespace tavrel::adapters::http

namespace tavrel::adapters::http {
namespace {

// Frames written by hand, all in one write: requests and their resets together, as a flood sends them (a client
// library would never send a reset for a request it has not sent yet).
class RawH2 {
 public:
  explicit RawH2(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    out_ = std::string(kHttp2Preface) + frame(4, 0, 0, "");
  }
  // A GET of `path` (its HEADERS end the request), reset at once when `reset`.
  std::int32_t get(std::string_view path, bool reset) {
    const std::int32_t id = next_;
    next_ += 2;
    std::string block;
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{":method", "GET"},
                               {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}}) {
      block += '\0';  // a literal field without indexing, with a new name
      block += static_cast<char>(name.size());
      block += name;
      block += static_cast<char>(value.size());
      block += value;
    }
    out_ += frame(1, 0x5, id, block);  // END_STREAM | END_HEADERS
    if (reset) out_ += frame(3, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
    return id;
  }
  // A GET whose header block nghttp2's own encoder makes: the four pseudo fields, then `fields` (the last of them
  // taken into the encoder's dynamic table when it fits there), then `refs` one-byte references to that entry (as
  // a hostile client writes them, each standing for the whole field). The block goes in HEADERS and CONTINUATION
  // frames of 16 KiB; it ends the stream unless `trailers` are to follow in a block of their own, made alike.
  std::int32_t request(std::string_view path, const Fields& fields, std::size_t refs,
                       std::optional<std::pair<Fields, std::size_t>> trailers = std::nullopt) {
    const std::int32_t id = next_;
    next_ += 2;
    Fields all = {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::string(path)}};
    all.insert(all.end(), fields.begin(), fields.end());
    headers_frames(id, encode(all, refs), !trailers);
    if (trailers) headers_frames(id, encode(trailers->first, trailers->second), true);
    return id;
  }
  // A GET whose HEADERS frame does not end its block, and no CONTINUATION after it.
  std::int32_t unfinished(std::string_view path) {
    const std::int32_t id = next_;
    next_ += 2;
    out_ += frame(1, 0x1, id, encode({{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"},
                                      {":path", std::string(path)}}, 0));
    return id;
  }
  // A header block of `fields` in one frame with `flags`, on stream `id` (a new one when 0).
  std::int32_t block(const Fields& fields, std::uint8_t flags, std::int32_t id = 0) {
    if (id == 0) {
      id = next_;
      next_ += 2;
    }
    out_ += frame(1, flags, id, encode(fields, 0));
    return id;
  }
  // The server may close the connection before it has all the bytes (a block past the limit): the write then
  // fails, and what the server sent is read all the same.
  void send() {
    boost::system::error_code cut;
    asio::write(socket_, asio::buffer(out_), cut);
    out_.clear();
  }
  // Reads frames until `done` holds or the server closes the connection or the limit passes.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (eof || std::chrono::steady_clock::now() > deadline) return false;
      std::array<char, 16 * 1024> buf;
      const auto n = read_briefly(io_, socket_, buf, eof);
      in_.append(buf.data(), n);
      take_frames();
    }
    return true;
  }

  ~RawH2() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }

  std::set<std::int32_t> answered;  // streams the server sent HEADERS on
  std::set<std::int32_t> reset;     // streams the server sent RST_STREAM on
  std::map<std::int32_t, unsigned> statuses;  // their :status, read by nghttp2's own decoder
  bool goaway = false;
  std::uint32_t goaway_error = 0;
  std::int32_t goaway_last_stream = -1;
  bool eof = false;

 private:
  std::string encode(const Fields& fields, std::size_t refs) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                         nva.data(), nva.size());
    EXPECT_GE(n, 0);
    block.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    // The newest entry of the dynamic table is index 62 (after the 61 of the static table): 0x80 | 62.
    block.append(refs, static_cast<char>(0xbe));
    return block;
  }
  void headers_frames(std::int32_t id, std::string_view block, bool end_stream) {
    constexpr std::size_t kFrame = 16 * 1024;
    std::uint8_t type = 1;  // HEADERS, then CONTINUATION
    do {
      const auto piece = block.substr(0, kFrame);
      block.remove_prefix(piece.size());
      std::uint8_t flags = block.empty() ? 0x4 : 0;  // END_HEADERS on the last
      if (type == 1 && end_stream) flags |= 0x1;
      out_ += frame(type, flags, id, piece);
      type = 9;
    } while (!block.empty());
  }
  unsigned status_of(std::string_view block) {
    unsigned status = 0;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return 0;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        if (std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status")
          status = static_cast<unsigned>(std::stoul(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return status;
      }
      if (used == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return status;
    }
  }

  nghttp2_hd_deflater* deflater_ = make_deflater();
  nghttp2_hd_inflater* inflater_ = make_inflater();
  static nghttp2_hd_deflater* make_deflater() {
    nghttp2_hd_deflater* d = nullptr;
    nghttp2_hd_deflate_new(&d, 4096);
    return d;
  }
  static nghttp2_hd_inflater* make_inflater() {
    nghttp2_hd_inflater* i = nullptr;
    nghttp2_hd_inflate_new(&i);
    return i;
  }

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view payload) {
    std::string f;
    const auto len = static_cast<std::uint32_t>(payload.size());
    f += static_cast<char>(len >> 16);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>(static_cast<std::uint32_t>(id) >> shift);
    f += payload;
    return f;
  }
  void take_frames() {
    while (in_.size() >= 9) {
      const auto byte = [this](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in_[i])); };
      const std::size_t len = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (in_.size() < 9 + len) return;
      const auto type = byte(3);
      const auto flags = byte(4);
      const auto id = static_cast<std::int32_t>(((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffff);
      if (type == 1) {
        answered.insert(id);
        statuses[id] = status_of(std::string_view(in_).substr(9, len));
      }
      if (type == 3) reset.insert(id);
      if (type == 7 && len >= 8) {
        goaway = true;
        goaway_last_stream = static_cast<std::int32_t>(((byte(9) << 24) | (byte(10) << 16) | (byte(11) << 8) | byte(12)) & 0x7fffffff);
        goaway_error = (byte(13) << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
      }
      if (type == 4 && (flags & 1) == 0) {
        boost::system::error_code ignored;  // the server may have closed the connection already
        asio::write(socket_, asio::buffer(frame(4, 1, 0, "")), ignored);
      }
      in_.erase(0, 9 + len);
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string out_;
  std::string in_;
  std::int32_t next_ = 1;
};

TEST(Http2Server, RequestsResetAsTheyArriveCostNoHandlerAndTooManyCloseTheConnection) {
  struct Case {
    std::string name;
    std::size_t burst;  // the connection's allowance of resets
    bool closed;        // the pairs overrun it
  };
  const std::vector<Case> cases = {
      {"within the allowance the connection goes on serving", 200, false},
      {"past the allowance the connection is closed", 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.http2_reset_burst = c.burst;
    options.http2_reset_rate = 1;
    Hub hub(options);
    RawH2 flood(hub.port);
    for (int i = 0; i < 50; ++i) flood.get("/api/slow?ms=20000", true);
    const auto last = flood.get("/api/json", false);
    flood.send();
    if (!c.closed) {
      ASSERT_TRUE(flood.until([&] { return flood.answered.contains(last); }));
      EXPECT_FALSE(flood.goaway);
    } else {
      EXPECT_FALSE(flood.until([] { return false; }));
      EXPECT_TRUE(flood.goaway);
      EXPECT_EQ(flood.goaway_error, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
      EXPECT_TRUE(flood.eof);
      EXPECT_FALSE(flood.answered.contains(last));
      // The peer's next HTTP/2 connection waits its strike's delay before it is served.
      const auto started = std::chrono::steady_clock::now();
      H2Client next(hub.port);
      auto id = next.get("/api/json");
      ASSERT_TRUE(next.until([&] { return next.reply(id).closed; }));
      EXPECT_EQ(next.reply(id).status, 200u);
      EXPECT_GE(std::chrono::steady_clock::now() - started, PeerStrikes::Policy{}.first_delay);
    }
    // No reset request ever reached its handler: each was reset in the bytes that brought it.
    EXPECT_EQ(hub.counters->slow_started, 0);
    EXPECT_TRUE(eventually([&] { return hub.server->requests_in_flight() == 0; }));
  }
}

TEST(Http2Server, HandlersOfResetStreamsHoldTheirPlaceUntilTheyEnd) {
  Hub hub;
  H2Client client(hub.port);
  std::vector<std::int32_t> first;
  for (int i = 0; i < 100; ++i) first.push_back(client.get("/api/stubborn"));
  ASSERT_TRUE(client.until([&] { return hub.counters->stubborn_running == 100; }));
  // Reset, their handlers run on (they heed no reset); the connection's stream limit now lets the client open
  // more, which must wait for those handlers to end.
  for (auto id : first) client.reset(id);
  std::vector<std::int32_t> more;
  for (int i = 0; i < 20; ++i) more.push_back(client.get("/api/stubborn"));
  client.until([] { return false; }, 200ms);
  EXPECT_FALSE(eventually([&] { return hub.counters->stubborn_running > 100; }, 500ms));
  hub.counters->gate_open = true;
  ASSERT_TRUE(client.until([&] {
    return std::all_of(more.begin(), more.end(), [&](auto id) { return client.reply(id).closed; });
  }));
  for (auto id : more) EXPECT_EQ(client.reply(id).status, 200u);
  EXPECT_LE(hub.counters->stubborn_most, 100);
  EXPECT_TRUE(eventually([&] { return hub.counters->stubborn_running == 0; }));
}

TEST(Http2Server, StreamsPastTheServersHandlersAreRefusedForTheClientToRetry) {
  ServerOptions options;
  options.http2_handlers = 3;
  Hub hub(options);
  H2Client client(hub.port);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(client.get("/api/stubborn"));
  ASSERT_TRUE(client.until([&] { return hub.counters->stubborn_running == 3 && client.reply(ids[4]).closed; }));
  EXPECT_EQ(client.reply(ids[3]).error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(client.reply(ids[4]).error, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  hub.counters->gate_open = true;
  // The three handlers end in any order once the gate opens.
  ASSERT_TRUE(client.until([&] {
    return client.reply(ids[0]).closed && client.reply(ids[1]).closed && client.reply(ids[2]).closed;
  }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.reply(ids[i]).status, 200u);
  // The places are given back: a retry is served.
  auto retry = client.get("/api/stubborn");
  ASSERT_TRUE(client.until([&] { return client.reply(retry).closed; }));
  EXPECT_EQ(client.reply(retry).status, 200u);
}

// HPACK lets a byte on the wire stand for a whole field of the dynamic table. A header block is decoded only up to
// the head limit, each field counted with its overhead (field_cost): past it its stream gets 431 and the connection
// GOAWAY, the rest of the block never decoded (the request behind it on the same connection is never read).
TEST(Http2Server, AHeaderBlockPastTheHeadLimitEndsItsConnection) {
  const std::string big = pattern(3000);  // small enough for the encoder to keep in its 4 KiB table
  // Fields named `a` with no value (each a byte on the wire) up to the counted limit, beside the four pseudo fields.
  const std::size_t pseudo = field_cost(7, 3) + field_cost(7, 4) + field_cost(10, 9) + field_cost(5, 9);
  const std::size_t fitting = (8 * 1024 - pseudo) / field_cost(1, 0);
  struct Case {
    std::string name;
    Fields fields;
    std::size_t refs;
    std::optional<std::pair<Fields, std::size_t>> trailers;
    bool served;
  };
  const std::vector<Case> cases = {
      {"a block within the limit is served", {{"x-big", big}}, 1, std::nullopt, true},
      {"minimal fields up to the counted limit are served", {{"a", ""}}, fitting - 1, std::nullopt, true},
      {"one minimal field past the counted limit", {{"a", ""}}, fitting, std::nullopt, false},
      {"a few literal bytes past the limit", {{"x-big", pattern(8 * 1024)}}, 0, std::nullopt, false},
      {"one field referenced 144,000 times", {{"x-big", big}}, 144'000, std::nullopt, false},
      // A name the session leaves out is decoded all the same, so it counts too.
      {"a field the session ignores, referenced", {{"x y", big}}, 144'000, std::nullopt, false},
      {"trailers past the limit", {}, 0, std::pair<Fields, std::size_t>{{{"x-big", big}}, 144'000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.header_limit = 8 * 1024;
    Hub hub(options);
    RawH2 client(hub.port);
    const auto id = client.request("/api/json", c.fields, c.refs, c.trailers);
    const auto after = client.get("/api/json", false);
    client.send();
    if (c.served) {
      ASSERT_TRUE(client.until([&] { return client.answered.contains(after); }));
      EXPECT_EQ(client.statuses[id], 200u);
      EXPECT_FALSE(client.goaway);
      continue;
    }
    EXPECT_FALSE(client.until([] { return false; }));
    EXPECT_TRUE(client.eof);
    EXPECT_TRUE(client.goaway);
    EXPECT_EQ(client.goaway_error, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_EQ(client.goaway_last_stream, id);
    // A request block is answered 431 before the connection goes; trailers come after the request was taken.
    if (!c.trailers) {
      EXPECT_EQ(client.statuses[id], 431u);
    }
    EXPECT_FALSE(client.answered.contains(after));
    EXPECT_TRUE(eventually([&] { return hub.server->requests_in_flight() == 0; }));
  }
}

// A header block whose last frame never comes holds the connection's decoding: it is ended with the head time (the
// connection's GOAWAY), not kept for as long as the client likes.
TEST(Http2Server, AnUnfinishedHeaderBlockEndsItsConnectionAtTheHeadTime) {
  ServerOptions options;
  options.header_timeout = 300ms;
  Hub hub(options);
  RawH2 client(hub.port);
  // A request answered first, so that the client owes no SETTINGS acknowledgement inside the block.
  const auto first = client.get("/api/json", false);
  client.send();
  ASSERT_TRUE(client.until([&] { return client.answered.contains(first); }));
  const auto started = std::chrono::steady_clock::now();
  const auto id = client.unfinished("/api/json");
  client.send();
  EXPECT_FALSE(client.until([] { return false; }, 20s));
  EXPECT_TRUE(client.eof);
  EXPECT_GE(std::chrono::steady_clock::now() - started, options.header_timeout);
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_error, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_FALSE(client.answered.contains(id));
  EXPECT_TRUE(eventually([&] { return hub.server->open_connections() == 0; }));
}

// A stop beside a header block left unfinished does not wait on it (nothing of that request can be served), but an
// answer already under way on the same connection still goes out before the connection ends.
TEST(Http2Server, AStopBesideAnUnfinishedHeaderBlockEndsItsConnectionOnceItsAnswersAreOut) {
  struct Case {
    const char* name;
    bool answer_under_way;
  };
  for (const Case c : {Case{"nothing else under way", false}, Case{"a request being answered", true}}) {
    SCOPED_TRACE(c.name);
    Hub hub;
    RawH2 client(hub.port);
    const auto first = client.get("/api/json", false);
    client.send();
    ASSERT_TRUE(client.until([&] { return client.answered.contains(first); }));
    // A request sent with the block in one write: once it is seen, so is the block.
    const auto slow = client.get(c.answer_under_way ? "/api/slow?ms=300" : "/api/json", false);
    const auto id = client.unfinished("/api/json");
    client.send();
    if (c.answer_under_way) {
      ASSERT_TRUE(eventually([&] { return hub.counters->slow_started == 1; }));
    } else {
      ASSERT_TRUE(client.until([&] { return client.answered.contains(slow); }));
    }
    const auto started = std::chrono::steady_clock::now();
    std::thread stopper([&] { hub.stop(20s); });
    EXPECT_FALSE(client.until([] { return false; }, 20s));
    stopper.join();
    EXPECT_TRUE(client.eof);
    EXPECT_TRUE(client.goaway);
    EXPECT_FALSE(client.answered.contains(id));
    EXPECT_TRUE(client.answered.contains(slow)) << "the answer under way was lost";
    EXPECT_EQ(client.statuses[slow], 200u);
    // Well within the head time, which would end the block otherwise.
    EXPECT_LT(std::chrono::steady_clock::now() - started, ServerOptions{}.header_timeout);
    EXPECT_EQ(hub.server->requests_in_flight(), 0u);
  }
}

// A header block the session refuses whole, its stream reset (a field a request may not carry, trailers that do not
// end the stream), has ended all the same: the head time of a block left unfinished does not end its connection, whose
// other streams go on.
TEST(Http2Server, AHeaderBlockWhoseStreamIsResetIsNotLeftUnfinished) {
  ServerOptions options;
  options.header_timeout = 200ms;
  const Fields get = {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/api/json"}};
  const Fields post = {{":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/api/upload"}};
  struct Case {
    std::string name;
    std::function<std::int32_t(RawH2&)> refused;
  };
  const std::vector<Case> cases = {
      {"a request block with a connection field",
       [&](RawH2& client) {
         Fields fields = get;
         fields.emplace_back("connection", "close");
         return client.block(fields, 0x5);
       }},
      {"trailers that do not end the stream",
       [&](RawH2& client) { return client.block({{"x-t", "t"}}, 0x4, client.block(post, 0x4)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub(options);
    RawH2 client(hub.port);
    const auto held = client.get("/api/stubborn", false);
    client.send();
    ASSERT_TRUE(eventually([&] { return hub.counters->stubborn_running == 1; }));
    const auto refused = c.refused(client);
    client.send();
    ASSERT_TRUE(client.until([&] { return client.reset.contains(refused); }));
    // Ten head times on, the connection has not been ended, and the stream it holds is answered.
    EXPECT_FALSE(client.until([&] { return client.goaway; }, 10 * options.header_timeout));
    hub.counters->gate_open = true;
    EXPECT_TRUE(client.until([&] { return client.answered.contains(held); }));
    EXPECT_FALSE(client.goaway);
  }
}

}  // namespace
}  // namespace tavrel::adapters::http
