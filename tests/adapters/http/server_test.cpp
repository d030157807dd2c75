#include "adapters/http/server.hpp"
#include "adapters/http/body_budget.hpp"
#include "adapters/http/caps/head_meter.hpp"
#include "adapters/http/http2_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "adapters/http/sse.hpp"
#include "support/async/task.hpp"

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

asio::awaitable<void> one_event_then_silence(std::shared_ptr<EventStream> stream) {
  SseSender out(std::move(stream));
  SseEvent hello{"hello", "{\"n\":1}", std::string("b-1")};
  co_await out.send(hello);
  // Then nothing: the keep-alive has to fill the silence.
  asio::steady_timer t(co_await asio::this_coro::executor, 10s);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Event `i` of a burst: `size` bytes of data, unlike its neighbours'.
SseEvent burst_event(int i, std::size_t size) {
  return SseEvent{"n", std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26)), std::nullopt};
}

// A whole-number value of the query, or `fallback`.
int query_int(const std::string& query, const std::string& key, int fallback) {
  const auto at = ("&" + query).find("&" + key + "=");
  if (at == std::string::npos) return fallback;
  return std::stoi(query.substr(at + key.size() + 1));
}

// Sends `n` events of `size` bytes, letting the connection run between two; quiet for a while after event
// `quiet_after`, long enough for keep-alive comments.
asio::awaitable<void> burst(std::shared_ptr<EventStream> stream, int n, std::size_t size, int quiet_after,
                            std::atomic<int>& ended) {
  SseSender out(std::move(stream));
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex, 30ms);  // the head goes out and the connection waits for chunks
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  for (int i = 0; i < n; ++i) {
    if (!co_await out.send(burst_event(i, size))) break;
    if (i == quiet_after) {
      pause.expires_after(160ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  out.finish();
  ++ended;
}

// Takes an upgraded connection over: counts it and closes it.
class CountedUpgrade final : public UpgradeHandler {
 public:
  explicit CountedUpgrade(std::atomic<int>& taken) : taken_(&taken) {}
  asio::awaitable<void> take_over(tcp::socket socket, std::string, Request) override {
    ++*taken_;
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }

 private:
  std::atomic<int>* taken_;
};

// Answers a few fixed paths so the tests can watch the transport.
class TestService final : public Service {
 public:
  asio::awaitable<Response> serve(Request& req) override {
    ++requests;
    if (req.path == "/slow") {
      const std::chrono::milliseconds lasts(query_int(req.query, "ms", 300));
      asio::steady_timer t(co_await asio::this_coro::executor, lasts);
      co_await t.async_wait(asio::use_awaitable);
      co_return text_answer(200, "slow done");
    }
    if (req.path == "/wait") {
      // Waits until cancelled, and says so.
      ++waiting;
      asio::steady_timer t(co_await asio::this_coro::executor, 60s);
      try {
        co_await t.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        ++cancelled;
        throw;
      }
      co_return text_answer(200, "waited");
    }
    if (req.path == "/where") co_return text_answer(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    if (req.path == "/echo") {
      if (req.body_too_large()) co_return text_answer(413, "Failed to buffer the request body: length limit exceeded");
      co_return text_answer(200, std::to_string(req.body.size()));
    }
    if (req.path == "/stream") {
      // The producer runs where the server says the stream will be written.
      auto ex = co_await producer_executor(req);
      auto stream = std::make_shared<EventStream>(ex);
      asio::co_spawn(ex, noted(one_event_then_silence(stream)), asio::detached);
      co_return sse_answer(stream, std::chrono::milliseconds(query_int(req.query, "keep", 50)), "keep-alive");
    }
    if (req.path == "/burst") {
      // n events of `size` bytes; quiet after event `quiet`; the producer on `elsewhere` when asked.
      auto stream = std::make_shared<EventStream>(co_await asio::this_coro::executor);
      {
        std::lock_guard lock(mu);
        last_stream = stream;
      }
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      if (query_int(req.query, "elsewhere", 0) != 0) ex = elsewhere;
      if (query_int(req.query, "placed", 0) != 0) ex = co_await producer_executor(req);
      asio::co_spawn(ex,
                     noted(burst(stream, query_int(req.query, "n", 1), static_cast<std::size_t>(query_int(req.query, "size", 10)),
                                 query_int(req.query, "quiet", -1), bursts_ended)),
                     asio::detached);
      co_return sse_answer(stream, 50ms, "keep-alive");
    }
    if (req.path == "/length") {
      co_return text_answer(200, "over=" + std::to_string(req.body_over_limit) + " kept=" + std::to_string(req.body.size()) +
                                     " length=" + (req.body_length ? std::to_string(*req.body_length) : "none"));
    }
    if (req.path == "/room") {
      // Takes n bytes of the request's build room; with wait=1 it then holds them until cancelled.
      if (req.build_room == nullptr) co_return text_answer(200, "none");
      const auto grant = req.build_room->take(static_cast<std::size_t>(query_int(req.query, "n", 0)));
      if (grant == json::BuildRoom::Grant::yes && query_int(req.query, "wait", 0) != 0) {
        ++waiting;
        asio::steady_timer t(co_await asio::this_coro::executor, 60s);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return text_answer(200, grant == json::BuildRoom::Grant::yes    ? "yes"
                                 : grant == json::BuildRoom::Grant::busy ? "busy"
                                                                         : "never");
    }
    if (req.path == "/big") co_return text_answer(200, big_body());
    if (req.path == "/upgrade") {
      Response res = empty_answer(101);
      res.upgrade = std::make_shared<CountedUpgrade>(taken_over);
      co_return res;
    }
    if (req.path == "/guarded") co_return text_answer(200, std::to_string(req.body.size()));
    if (req.path == "/nobody") co_return text_answer(200, "body " + std::to_string(req.body.size()));
    co_return text_answer(200, "hello " + req.method + " " + req.path + "?" + req.query);
  }
  // "/guarded" needs an "x-key: yes" header, checked from the head.
  std::optional<Response> refuse_head(const Request& head) override {
    ++heads_checked;
    if (head.path == "/guarded" && head.headers.get("x-key") != "yes") return text_answer(401, "no key");
    return std::nullopt;
  }
  // "/nobody" takes no body.
  bool takes_body(const Request& head) override { return head.path != "/nobody"; }
  // Every body is the owner's, so that the whole budget is the tests' to fill, but for one that names another
  // caller in "x-caller".
  BodyCaller body_caller(const Request& head) override {
    if (auto caller = head.headers.get("x-caller")) return BodyCaller{std::string(*caller), false};
    return BodyCaller::the_owner();
  }
  // More than a socket's send buffer takes at once, and not one repeated byte.
  static std::string big_body() {
    std::string out(4 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return out;
  }
  std::shared_ptr<EventStream> stream() {
    std::lock_guard lock(mu);
    return last_stream;
  }
  // How many producers started on each thread.
  std::map<std::thread::id, int> producer_threads() {
    std::lock_guard lock(mu);
    return producers_on;
  }
  // Runs a producer, noting the thread it starts on.
  asio::awaitable<void> noted(asio::awaitable<void> producer) {
    {
      std::lock_guard lock(mu);
      ++producers_on[std::this_thread::get_id()];
    }
    co_await std::move(producer);
  }
  std::atomic<int> requests{0};
  std::atomic<int> bursts_ended{0};
  asio::any_io_executor elsewhere;  // where a producer asked to run elsewhere runs
  std::mutex mu;
  std::shared_ptr<EventStream> last_stream;  // the last burst's; guarded by mu
  std::map<std::thread::id, int> producers_on;  // guarded by mu
  std::atomic<int> waiting{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> heads_checked{0};
  std::atomic<int> taken_over{0};
};

// Loops of one thread each, for the connections.
struct Loops {
  explicit Loops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& io = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
      tavrel::async::mark_one_thread(io);  // as the hub's own connection loops are
      guards.emplace_back(io.get_executor());
      threads.emplace_back([&io] { io.run(); });
    }
  }
  ~Loops() {
    for (auto& io : contexts) io->stop();
    for (auto& t : threads) t.join();
  }
  std::vector<asio::any_io_executor> executors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& io : contexts) out.push_back(io->get_executor());
    return out;
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

// A server on its own thread; with `loops` > 0 its connections live on that many loops of their own.
struct Running {
  explicit Running(ServerOptions options = {}, std::size_t loops = 0, ServerHooks hooks = {})
      : connection_loops(loops) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    service = std::make_shared<TestService>();
    server = std::make_unique<HttpServer>(std::move(acceptor), service, options, connection_loops.executors(),
                                          std::move(hooks));
    port = server->local_endpoint().port();
    asio::co_spawn(io, server->run(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Running() {
    work.reset();
    io.stop();
    thread.join();
  }
  void stop(std::chrono::milliseconds limit) {
    auto done = asio::co_spawn(io, server->stop(limit), asio::use_future);
    done.get();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Stopped and gone before the acceptor's loop, as the runtime does: what the connections leave there (the
  // server's state, and with it the acceptor) goes while that loop still stands.
  Loops connection_loops;
  std::shared_ptr<TestService> service;
  std::unique_ptr<HttpServer> server;
  unsigned short port = 0;
  std::thread thread;
};

// A blocking client for one connection.
struct Client {
  explicit Client(unsigned short port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // From another loopback address, as another peer.
  Client(unsigned short port, const std::string& source) : socket(io) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& method, const std::string& target, const std::string& body = {},
            bool close = false) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    if (close) req.keep_alive(false);
    req.body() = body;
    if (!body.empty() || method == "POST") req.prepare_payload();
    bhttp::write(socket, req);
  }
  bhttp::response<bhttp::string_body> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    p.skip(head);
    bhttp::read(socket, buffer, p);
    return p.release();
  }
  // True when the server has closed the connection (nothing more to read).
  bool closed_by_server() {
    beast::error_code ec;
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  asio::io_context io;
  tcp::socket socket;
  beast::flat_buffer buffer;
};

TEST(HttpServer, KeepsTheConnectionForTheNextRequest) {
  Running hub;
  Client c(hub.port);
  c.send("GET", "/a?x=1");
  auto first = c.read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "hello GET /a?x=1");
  EXPECT_TRUE(first.keep_alive());
  c.send("GET", "/b");
  auto second = c.read();
  EXPECT_EQ(second.body(), "hello GET /b?");

  c.send("HEAD", "/b");
  auto head = c.read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "14");
  EXPECT_TRUE(head.body().empty());

  c.send("GET", "/c", {}, true);
  auto last = c.read();
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(c.closed_by_server());
}

// Polls until `done` holds or the limit passes (a generous one: the server runs on threads of its own).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Connections go to the loops given in turn, and every request of a connection is handled on its loop's thread,
// never on the acceptor's.
TEST(HttpServer, ConnectionsLiveOnTheLoopsGivenInTurn) {
  Running hub({}, 2);
  const auto acceptor_thread = std::to_string(std::hash<std::thread::id>{}(hub.thread.get_id()));
  std::vector<std::set<std::string>> where(4);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(hub.port));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i]->send("GET", "/where");
      where[i].insert(clients[i]->read().body());
    }
  }
  for (const auto& threads : where) {
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), acceptor_thread);
  }
  EXPECT_EQ(where[0], where[2]);
  EXPECT_EQ(where[1], where[3]);
  EXPECT_NE(where[0], where[1]);
}

// The pollers (epoll instances) this process holds now.
std::size_t pollers() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    n += std::filesystem::read_symlink(fd.path(), link_ec).string() == "anon_inode:[eventpoll]";
  }
  return n;
}

// A connection's first request by plain blocking calls (a client with no poller of its own); gives the first bytes
// of the answer.
std::string plain_get(unsigned short port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Handing a connection to a loop that has had none before takes no descriptor beyond the connection's own: the
// loops' pollers are made with the server. (A poller made at the hand-over could not be had with the process out
// of descriptors, and that failure ended the accepting.)
TEST(HttpServer, TheFirstConnectionOnEachLoopNeedsNoPollerOfItsOwn) {
  Running hub({}, 3);
  const std::size_t before = pollers();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plain_get(hub.port, "/where").substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(pollers(), before);
}

// The transport's guarantees hold alike whether connections live on the acceptor's loop or on loops of their own.
class OnLoops : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(HttpServer, OnLoops, ::testing::Values(0, 3),
                         [](const auto& info) { return info.param == 0 ? "AcceptorLoop" : "OwnLoops"; });

TEST_P(OnLoops, ACallerThatClosesWhileItsHandlerRunsCancelsTheHandler) {
  Running hub({}, GetParam());
  {
    Client c(hub.port);
    c.send("GET", "/wait");
    ASSERT_TRUE(eventually([&] { return hub.service->waiting == 1; }));
  }  // the caller goes
  EXPECT_TRUE(eventually([&] { return hub.service->cancelled == 1; }));
  EXPECT_TRUE(eventually([&] { return hub.server->open_connections() == 0; }));
  EXPECT_EQ(hub.server->requests_in_flight(), 0u);
}

// However a request's bytes arrive on a kept connection (in pieces with pauses between them, larger than one read,
// right behind the last answer) it is read whole and answered; an answer larger than the socket takes at once goes
// out whole while the client is slow to read, and the connection serves on.
TEST_P(OnLoops, RequestsArriveInPiecesAndLargeAnswersGoOutWhole) {
  Running hub({}, GetParam());
  Client c(hub.port);
  const std::string long_value(3000, 'v');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written with a pause after each
    std::string body;                 // the answer expected
  };
  const std::vector<Case> cases = {
      {"in one write", {"GET /a HTTP/1.1\r\nHost: a\r\n\r\n"}, "hello GET /a?"},
      {"split in the request line", {"GE", "T /b HTTP/1.1\r\nHo", "st: a\r\n", "\r\n"}, "hello GET /b?"},
      {"split between head and body",
       {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "12", "345"},
       "5"},
      {"a head larger than one read", {"GET /c HTTP/1.1\r\nHost: a\r\nX-Long: " + long_value + "\r\n\r\n"}, "hello GET /c?"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      for (const auto& piece : k.pieces) {
        asio::write(c.socket, asio::buffer(piece));
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(c.read().body(), k.body);
    }
  }

  c.send("GET", "/big");
  std::this_thread::sleep_for(100ms);  // the answer fills the socket while nobody reads
  auto big = c.read();
  EXPECT_EQ(big.result_int(), 200);
  EXPECT_EQ(big.body().size(), TestService::big_body().size());
  EXPECT_TRUE(big.body() == TestService::big_body());
  c.send("GET", "/d");
  EXPECT_EQ(c.read().body(), "hello GET /d?");
}

// A caller that sends its request and closes its side at once still gets its answer, and the connection ends
// right after it rather than waiting out the idle time for a request that cannot come.
TEST_P(OnLoops, ACallerThatClosesItsSideAfterItsRequestIsAnsweredAndLetGo) {
  ServerOptions options;
  options.header_timeout = 10s;  // the idle time a lost end of the stream would cost
  Running hub(options, GetParam());
  for (int round = 0; round < 5; ++round) {
    Client c(hub.port);
    asio::write(c.socket, asio::buffer("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"s));
    c.socket.shutdown(tcp::socket::shutdown_send);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read().body(), "hello GET /a?");
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

// The watch for a gone caller takes no byte from the socket: requests sent in one write, sent while a handler
// waits, or sent after it answered are all answered, in order, on the one connection.
TEST(HttpServer, RequestsPipelinedBehindAWaitingHandlerAreAnswered) {
  Running hub;
  Client c(hub.port);
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  asio::write(c.socket, asio::buffer(slow + "GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(c.read().body(), "slow done");
  EXPECT_EQ(c.read().body(), "hello GET /a?");

  asio::write(c.socket, asio::buffer(slow));
  ASSERT_TRUE(eventually([&] { return hub.service->requests == 3; }));
  asio::write(c.socket, asio::buffer("GET /b HTTP/1.1\r\nHost: a\r\n\r\n"s));
  EXPECT_EQ(c.read().body(), "slow done");
  EXPECT_EQ(c.read().body(), "hello GET /b?");

  c.send("GET", "/c");
  EXPECT_EQ(c.read().body(), "hello GET /c?");
  EXPECT_EQ(hub.service->cancelled, 0);
}

TEST(HttpServer, StopsReadingABodyOverTheLimitAndClosesAfterTheAnswer) {
  ServerOptions options;
  options.body_limit = 1000;
  Running hub(options);

  Client fits(hub.port);
  fits.send("POST", "/echo", std::string(1000, 'a'));
  auto ok = fits.read();
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), "1000");
  EXPECT_TRUE(ok.keep_alive());

  Client over(hub.port);
  over.send("POST", "/echo", std::string(1001, 'a'));
  auto refused = over.read();
  EXPECT_EQ(refused.result_int(), 413);
  EXPECT_FALSE(refused.keep_alive());
  EXPECT_TRUE(over.closed_by_server());
}

TEST(HttpServer, StreamsEventsWithKeepAliveComments) {
  Running hub;
  Client c(hub.port);
  c.send("GET", "/stream");
  bhttp::response_parser<bhttp::string_body> p;
  bhttp::read_header(c.socket, c.buffer, p);
  EXPECT_EQ(p.get()[bhttp::field::content_type], "text/event-stream");
  EXPECT_TRUE(p.chunked());
  std::string seen;
  while (seen.find(": keep-alive\n\n") == std::string::npos) {
    bhttp::read_some(c.socket, c.buffer, p);
    seen = p.get().body();
  }
  EXPECT_EQ(seen.substr(0, seen.find(": keep-alive")), "event: hello\ndata: {\"n\":1}\nid: b-1\n\n");
}

// Reads until the server closes the connection.
std::string read_to_end(tcp::socket& socket) {
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    beast::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) return out;
  }
}

// The payloads of a raw chunked answer (head and body), each chunk checked to be framed byte for byte as
// the transport frames one; the body has to end with the last chunk.
std::vector<std::string> chunks_of(std::string_view raw) {
  std::vector<std::string> out;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    ADD_FAILURE() << "no head";
    return out;
  }
  EXPECT_NE(raw.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string_view::npos);
  std::string_view body = raw.substr(head_end + 4);
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) {
      ADD_FAILURE() << "the body is cut off";
      return out;
    }
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) {
      EXPECT_EQ(body, beast::buffers_to_string(bhttp::make_chunk_last()));
      return out;
    }
    if (body.size() < eol + size + 4) {
      ADD_FAILURE() << "a chunk is cut off";
      return out;
    }
    std::string payload(body.substr(eol + 2, size));
    EXPECT_EQ(body.substr(0, eol + size + 4), beast::buffers_to_string(bhttp::make_chunk(asio::buffer(payload))));
    out.push_back(std::move(payload));
    body.remove_prefix(eol + size + 4);
  }
}

// The events of a burst as they reach the client: the chunks joined, the keep-alive comments counted and taken
// out.
struct Received {
  std::string events;
  int keep_alives = 0;
};
Received received(const std::vector<std::string>& chunks) {
  Received out;
  std::string all;
  for (const auto& c : chunks) all += c;
  static constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
  for (auto at = all.find(kKeepAlive); at != std::string::npos; at = all.find(kKeepAlive)) {
    all.erase(at, kKeepAlive.size());
    ++out.keep_alives;
  }
  out.events = std::move(all);
  return out;
}

std::string burst_bytes(int n, std::size_t size) {
  std::string out;
  for (int i = 0; i < n; ++i) out += encode_sse(burst_event(i, size));
  return out;
}

// Events the producer writes straight to the socket go out as the same chunks, byte for byte, as those the
// connection writes, keep-alive comments between them included; a producer on another thread never writes
// itself.
TEST_P(OnLoops, EventsWrittenByTheProducerItselfKeepTheStreamsBytes) {
  Running hub({}, GetParam());
  Loops other(1);
  hub.service->elsewhere = other.executors().front();
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "producer on another thread" : "producer on the connection's");
    Client c(hub.port);
    // Events of 125 and 126 bytes: sizes written with hex letters.
    c.send("GET", "/burst?n=8&size=106&quiet=3&elsewhere=" + std::to_string(elsewhere ? 1 : 0));
    const auto got = received(chunks_of(read_to_end(c.socket)));
    EXPECT_EQ(got.events, burst_bytes(8, 106));
    EXPECT_GE(got.keep_alives, 1);
    const auto counts = hub.service->stream()->direct_counts();
    if (elsewhere) {
      EXPECT_EQ(counts.whole + counts.partial, 0u);
    } else {
      EXPECT_GE(counts.whole, 1u);
      EXPECT_EQ(counts.partial, 0u);
    }
  }
}

// A client of GET /stream whose stream is live: its first event is in (a stop drops events still queued). Null
// when the answer is not 200.
std::unique_ptr<Client> open_live_stream(unsigned short port, const std::string& target = "/stream") {
  auto c = std::make_unique<Client>(port);
  c->send("GET", target);
  bhttp::response_parser<bhttp::string_body> p;
  bhttp::read_header(c->socket, c->buffer, p);
  if (p.get().result_int() != 200) return nullptr;
  while (p.get().body().find("event: hello") == std::string::npos) bhttp::read_some(c->socket, c->buffer, p);
  return c;
}

// Event streams are written from as few loops as their number needs, whatever loop their connection came in on:
// the connection moves to the loop its producer runs on, and the producer writes to it itself there.
TEST(HttpServer, EventStreamsGatherOnAsFewLoopsAsTheirNumberNeeds) {
  Running hub({}, 3);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Client c(hub.port);  // on loops 0, 1, 2, 0 in turn
    c.send("GET", "/burst?n=6&size=106&quiet=2&placed=1");
    const auto got = received(chunks_of(read_to_end(c.socket)));
    EXPECT_EQ(got.events, burst_bytes(6, 106));
    EXPECT_GE(got.keep_alives, 1);
    EXPECT_GE(hub.service->stream()->direct_counts().whole, 1u);
  }
  EXPECT_EQ(hub.service->producer_threads().size(), 1u);
  EXPECT_TRUE(eventually([&] { return hub.server->open_connections() == 0 && hub.server->open_event_streams() == 0; }));

  // Past the number one loop holds, the next loop takes the streams that come after.
  constexpr int kOpen = 130;
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < kOpen; ++i) {
    open.push_back(open_live_stream(hub.port));
    ASSERT_TRUE(open.back());
  }
  std::multiset<int> shares;
  for (const auto& [thread, n] : hub.service->producer_threads()) shares.insert(n);
  EXPECT_EQ(shares, (std::multiset<int>{4 + 128, 2}));
  EXPECT_EQ(hub.server->open_event_streams(), static_cast<std::size_t>(kOpen));
  const auto started = std::chrono::steady_clock::now();
  hub.stop(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Each stream ends: its last chunk comes and the server closes the connection.
  for (auto& c : open) {
    const auto rest = beast::buffers_to_string(c->buffer.data()) + read_to_end(c->socket);
    EXPECT_TRUE(rest.ends_with("0\r\n\r\n"));
  }
  EXPECT_TRUE(eventually([&] { return hub.server->open_connections() == 0; }));
}

// A request does not wait behind the writing of streams while a loop holds none: new connections go, in turn, to
// the loops holding the fewest streams.
TEST(HttpServer, NewConnectionsGoToTheLoopsHoldingTheFewestStreams) {
  Running hub({}, 3);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(open_live_stream(hub.port));
    ASSERT_TRUE(open.back());
  }
  const auto producers = hub.service->producer_threads();
  ASSERT_EQ(producers.size(), 1u);
  const std::string streams_thread = std::to_string(std::hash<std::thread::id>{}(producers.begin()->first));
  std::set<std::string> where;
  for (int i = 0; i < 6; ++i) {
    Client c(hub.port);
    c.send("GET", "/where");
    const std::string thread = c.read().body();
    EXPECT_NE(thread, streams_thread) << "request " << i;
    where.insert(thread);
  }
  EXPECT_EQ(where.size(), 2u);  // both loops without a stream, in turn
  hub.stop(5s);
}

// A client with a small receive window that reads late: the producer's write is taken in part, and the
// rest goes out before any later event.
TEST_P(OnLoops, TheRestOfAPartlyWrittenEventGoesOutFirst) {
  Running hub({}, GetParam());
  Client c(hub.port);
  c.socket.close();
  c.socket.open(tcp::v4());
  c.socket.set_option(asio::socket_base::receive_buffer_size(4096));
  c.socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), hub.port));
  c.send("GET", "/burst?n=48&size=65540");
  ASSERT_TRUE(eventually([&] { return hub.service->bursts_ended == 1; }));
  const auto got = received(chunks_of(read_to_end(c.socket)));
  EXPECT_TRUE(got.events == burst_bytes(48, 65540)) << "the events differ";
  EXPECT_GE(hub.service->stream()->direct_counts().partial, 1u);
}

// A client that leaves and a stop of the server, while the producer writes event after event itself: the
// producer hears of it and ends; on the stop, the client gets whole events and the stream's end.
TEST_P(OnLoops, ALeavingClientAndAStopEndAStreamTheProducerWrites) {
  Running hub({}, GetParam());
  {
    Client leaving(hub.port);
    leaving.send("GET", "/burst?n=100000000&size=200");
    std::array<char, 16 * 1024> some;
    asio::read(leaving.socket, asio::buffer(some));
  }
  EXPECT_TRUE(eventually([&] { return hub.service->bursts_ended == 1 && hub.server->open_event_streams() == 0; }));

  Client staying(hub.port);
  staying.send("GET", "/burst?n=100000000&size=200");
  std::string raw(16 * 1024, '\0');
  asio::read(staying.socket, asio::buffer(raw));
  EXPECT_GE(hub.service->stream()->direct_counts().whole, 1u);
  const auto started = std::chrono::steady_clock::now();
  hub.stop(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  raw += read_to_end(staying.socket);
  const auto got = received(chunks_of(raw));
  ASSERT_GT(got.events.size(), 0u);
  // The first events of the burst, each whole.
  std::string expected;
  for (int i = 0; expected.size() < got.events.size(); ++i) expected += encode_sse(burst_event(i, 200));
  EXPECT_TRUE(got.events == expected) << "not the burst's first events, each whole";
  EXPECT_TRUE(eventually([&] { return hub.service->bursts_ended == 2 && hub.server->open_event_streams() == 0; }));
}

// A client that closes or resets a stream with nothing to write (its next keep-alive comment ten minutes away)
// ends it at once: the connection's seat and descriptor come back without waiting for a write to fail. Bytes the
// client sends first are no request: they are read and dropped, and the watch for its going goes on.
TEST_P(OnLoops, AStreamWhoseClientGoesEndsAtOnceThoughNothingIsWritten) {
  Running hub({}, GetParam());
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    auto c = open_live_stream(hub.port, "/stream?keep=600000");
    ASSERT_TRUE(c);
    ASSERT_EQ(hub.server->open_event_streams(), 1u);
    asio::write(c->socket, asio::buffer(std::string("GET /more HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    if (reset) c->socket.set_option(asio::socket_base::linger(true, 0));
    c->socket.close();
    EXPECT_TRUE(eventually([&] { return hub.server->open_event_streams() == 0 && hub.server->open_connections() == 0; }));
  }
  // One that sends without end is no stream's client (its bytes would keep the loop reading): its stream ends once it
  // has sent more than a little, though it stays connected.
  auto flood = open_live_stream(hub.port, "/stream?keep=600000");
  ASSERT_TRUE(flood);
  const std::string junk(16 * 1024, 'x');
  boost::system::error_code ec;
  for (int i = 0; i < 64 && !ec; ++i) asio::write(flood->socket, asio::buffer(junk), ec);
  EXPECT_TRUE(eventually([&] { return hub.server->open_event_streams() == 0 && hub.server->open_connections() == 0; }));
  EXPECT_EQ(hub.service->requests, 3);
}

// A stream whose head cannot be written (its caller reset the connection between its request and the answer) ends
// all the same: its producer, which would wait on the full queue for good, hears that nobody reads and ends, and the
// stream and its connection are counted no more.
TEST_P(OnLoops, AStreamWhoseHeadWriteFailsEndsItsProducer) {
  std::atomic<int> heads{0};
  ServerHooks hooks;
  hooks.stream_head = [&heads] {
    ++heads;
    return boost::system::error_code(asio::error::connection_reset);
  };
  Running hub({}, GetParam(), std::move(hooks));
  Client c(hub.port);
  c.send("GET", "/burst?n=100000000&size=200");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(eventually([&] { return hub.service->bursts_ended == 1; })) << "the producer still waits";
  EXPECT_EQ(heads, 1);
  EXPECT_TRUE(eventually([&] { return hub.server->open_event_streams() == 0 && hub.server->open_connections() == 0; }));
}

// A stop ends a stream whose client has stopped reading where it stands: its write, waiting on the client's full
// socket, is cut a moment after the stop, not at the write timeout minutes on, and its producer ends.
TEST(HttpServer, AStopEndsAStreamWhoseClientDoesNotReadWhereItStands) {
  Running hub;
  Client c(hub.port);
  c.socket.set_option(asio::socket_base::receive_buffer_size(4096));
  c.send("GET", "/burst?n=100000000&size=8000");
  // A chunk the socket took only part of: the rest waits on the client.
  EXPECT_TRUE(eventually([&] {
    auto s = hub.service->stream();
    return s && s->direct_counts().partial >= 1;
  }));
  ASSERT_EQ(hub.server->open_event_streams(), 1u);
  const auto stopped = std::chrono::steady_clock::now();
  hub.stop(5s);
  EXPECT_TRUE(eventually([&] { return hub.server->open_connections() == 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_TRUE(eventually([&] { return hub.service->bursts_ended == 1 && hub.server->open_event_streams() == 0; }));
}

TEST_P(OnLoops, GracefulStopLetsRequestsFinishAndLeavesStreams) {
  Running hub({}, GetParam());
  Client idle(hub.port);
  idle.send("GET", "/warm");
  EXPECT_EQ(idle.read().result_int(), 200);  // now waiting for its next request

  Client streaming(hub.port);
  streaming.send("GET", "/stream");
  bhttp::response_parser<bhttp::string_body> sp;
  bhttp::read_header(streaming.socket, streaming.buffer, sp);

  Client busy(hub.port);
  busy.send("GET", "/slow");
  while (hub.service->requests < 3) std::this_thread::sleep_for(1ms);

  auto started = std::chrono::steady_clock::now();
  hub.stop(5s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 2s);  // the open stream does not hold the stop up

  auto answer = busy.read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "slow done");
  EXPECT_FALSE(answer.keep_alive());
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(hub.server->requests_in_flight(), 0u);

  asio::io_context io;
  tcp::socket late(io);
  beast::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), hub.port), ec);
  EXPECT_TRUE(ec);  // no longer accepting
}

TEST(HttpServer, GracefulStopGivesUpAtItsLimit) {
  Running hub;
  Client busy(hub.port);
  busy.send("GET", "/wait");  // a handler that does not end by itself
  ASSERT_TRUE(eventually([&] { return hub.service->waiting == 1; }));
  auto started = std::chrono::steady_clock::now();
  hub.stop(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(hub.server->requests_in_flight(), 1u);
}

// Whether the server closes the connection within `limit`; the client gives up on its own after that.
bool closed_within(Client& c, std::chrono::milliseconds limit) {
  auto closed = std::async(std::launch::async, [&c] { return c.closed_by_server(); });
  if (closed.wait_for(limit) == std::future_status::ready) return closed.get();
  beast::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  closed.get();
  return false;
}

TEST(HttpServer, DeadlinesCloseStalledConnectionsButNotBusyOrWaitingOnes) {
  ServerOptions options;
  // Below the slow handler's time, and well above a request's round trip (and the client's 20 ms rest between
  // two) on a loaded machine.
  options.header_timeout = 600ms;
  options.body_timeout = 600ms;
  options.write_timeout = 600ms;
  Running hub(options);
  using Clock = std::chrono::steady_clock;

  // Idle between requests: closed once the header deadline passes, not before.
  Client idle(hub.port);
  // Counted from before the request: the server's wait begins after its answer, which a loaded client may read
  // late.
  const auto asked = Clock::now();
  idle.send("GET", "/warm");
  EXPECT_EQ(idle.read().result_int(), 200);
  EXPECT_TRUE(closed_within(idle, 5s));
  EXPECT_GE(Clock::now() - asked, 600ms);

  // A head that never ends, and a body that stalls half way.
  Client half_head(hub.port);
  asio::write(half_head.socket, asio::buffer(std::string_view("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
  EXPECT_TRUE(closed_within(half_head, 5s));
  Client half_body(hub.port);
  asio::write(half_body.socket,
              asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc")));
  EXPECT_TRUE(closed_within(half_body, 5s));

  // Requests that keep coming move the deadline on: the connection outlives several deadlines.
  Client busy(hub.port);
  for (auto until = Clock::now() + 2s; Clock::now() < until;) {
    busy.send("GET", "/again");
    ASSERT_EQ(busy.read().result_int(), 200);
    std::this_thread::sleep_for(20ms);
  }
  // A handler slower than every deadline still gets its answer out.
  busy.send("GET", "/slow?ms=1000");
  auto slow = busy.read();
  EXPECT_EQ(slow.body(), "slow done");
  EXPECT_TRUE(slow.keep_alive());
}

// A head whose framing or Host is unsound is refused with 400 and the connection closed at once, so that bytes
// sent after it (a smuggled request) are never read as a request of their own.
TEST(HttpServer, RefusesUnsoundFramingAndHostAndClosesTheConnection) {
  struct Case {
    std::string_view name;
    std::string_view head;
    unsigned status;
  };
  const Case cases[] = {
      {"coding not ending in chunked", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"coding on HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding beside a length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: h\r\nHost: evil\r\n\r\n", 400},
      {"no host on HTTP/1.1", "GET /a HTTP/1.1\r\n\r\n", 400},
      {"two hosts on HTTP/1.0", "GET /a HTTP/1.0\r\nHost: h\r\nHost: evil\r\nConnection: keep-alive\r\n\r\n", 400},
  };
  Running hub;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = hub.service->requests;
    Client client(hub.port);
    std::string bytes(c.head);
    bytes += "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    asio::write(client.socket, asio::buffer(bytes));
    auto answer = client.read();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(hub.service->requests, before);  // neither the refused request nor the one after it was served
  }

  // Sound framings are served and keep the connection: chunked last, and HTTP/1.0 without Host.
  Client chunked(hub.port);
  asio::write(chunked.socket, asio::buffer(std::string_view(
                                  "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                                  "3\r\nabc\r\n0\r\n\r\n")));
  auto served = chunked.read();
  EXPECT_EQ(served.result_int(), 200);
  EXPECT_EQ(served.body(), "3");
  EXPECT_TRUE(served.keep_alive());
  Client old(hub.port);
  asio::write(old.socket, asio::buffer(std::string_view("GET /old HTTP/1.0\r\n\r\n")));
  EXPECT_EQ(old.read().body(), "hello GET /old?");
}

// What a head costs is counted with its fields' overhead, the trailer section of a chunked body as a head's fields
// are, and a chunk's size line has a bound of its own: past a bound the request is refused (431, a chunk line 400)
// and the connection closed, nothing of it served nor read further, even when the bytes over it have not ended yet.
TEST(HttpServer, HeadsTrailersAndChunkLinesKeepToTheirBounds) {
  ServerOptions options;
  options.header_limit = 8 * 1024;
  Running hub(options);
  const std::size_t field = field_cost(1, 0);  // an `a:` line, or an `x-t: t` one
  ASSERT_EQ(field, field_cost(3, 1));
  auto fields = [](std::size_t n, std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += line;
    return out;
  };
  // The request line and Host, then `a:` lines up to the limit.
  const std::string line = "GET /a HTTP/1.1\r\n";
  const std::size_t head_fields = (options.header_limit - line.size() - field_cost(4, 1)) / field;
  auto head = [&](std::size_t n) { return line + "Host: h\r\n" + fields(n, "a:\r\n") + "\r\n"; };
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t trailer_fields = options.header_limit / field;
  auto trailers = [&](std::size_t n) { return chunked + "3\r\nabc\r\n0\r\n" + fields(n, "x-t: t\r\n") + "\r\n"; };
  // A chunk of five bytes whose size line, with its extension, is `n` bytes long.
  auto chunk_line = [&](std::size_t n) {
    return chunked + "5;e=" + std::string(n - 4, 'x') + "\r\nhello\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"a head of small fields up to the counted limit", head(head_fields), 200},
      {"one small field past it", head(head_fields + 1), 431},
      {"a head past it that has not ended", line + "Host: h\r\n" + fields(head_fields + 1, "a:\r\n"), 431},
      {"trailers up to the counted limit", trailers(trailer_fields), 200},
      {"one trailer field past it", trailers(trailer_fields + 1), 431},
      {"trailers past it that have not ended", chunked + "0\r\n" + fields(trailer_fields + 1, "x-t: t\r\n"), 431},
      {"a chunk line at its bound", chunk_line(4096), 200},
      {"a chunk line past it", chunk_line(4097), 400},
      {"a chunk line past it that has not ended", chunked + "5;e=" + std::string(5000, 'x'), 400},
      {"the last chunk's line past it", chunked + "0;e=" + std::string(5000, 'x') + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = hub.service->requests;
    Client client(hub.port);
    // A request behind it on the same connection, served only when the first one keeps it.
    asio::write(client.socket, asio::buffer(c.bytes + (c.status == 200 ? "GET /next HTTP/1.1\r\nHost: h\r\n\r\n" : "")));
    auto answer = client.read();
    EXPECT_EQ(answer.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_TRUE(answer.keep_alive());
      EXPECT_EQ(client.read().body(), "hello GET /next?");
      EXPECT_EQ(hub.service->requests, before + 2);
    } else {
      EXPECT_FALSE(answer.keep_alive());
      EXPECT_TRUE(client.closed_by_server());
      EXPECT_EQ(hub.service->requests, before);
    }
  }
}

// An HTTP/1.1 request head of `start` (method and target) with `fields` (each ended by CRLF) and a body of
// `length` announced.
std::string head_with_length(std::string_view start, std::string_view fields, std::size_t length) {
  return std::string(start) + " HTTP/1.1\r\nHost: h\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The bodies of one caller past its share are answered 503 at once, before their heads' checks run (a signed
// credential's check costs the loop far more than the refusal), and they leave nobody else waiting: another
// caller's body and the owner's are served beside them.
TEST(HttpServer, BodiesPastTheirCallersShareAreRefusedAtOnceBeforeTheirHeadsAreChecked) {
  ServerOptions options;
  options.body_budget = 4000;  // a share of 1000 for each caller but the owner
  options.body_limit = 1000;
  options.body_budget_wait = 5s;
  Running hub(options);
  auto head = [](std::string_view caller, std::size_t length) {
    return head_with_length("POST /echo", "x-caller: " + std::string(caller) + "\r\n", length);
  };
  Client holding(hub.port);  // holds all of its caller's share while its body is slow to come
  asio::write(holding.socket, asio::buffer(head("device", 1000) + "a"));
  ASSERT_TRUE(eventually([&] { return hub.service->heads_checked == 1; }));
  EXPECT_TRUE(eventually([&] { return hub.server->requests_in_flight() == 1; }));

  for (int i = 0; i < 3; ++i) {
    Client past(hub.port);
    const auto asked = std::chrono::steady_clock::now();
    asio::write(past.socket, asio::buffer(head("device", 10) + "0123456789"));
    EXPECT_EQ(past.read().result_int(), 503);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "it waited for room";
  }
  EXPECT_EQ(hub.service->heads_checked, 1) << "a head past the share was checked";

  Client other(hub.port);
  other.send("POST", "/echo", std::string(10, 'x'));
  EXPECT_EQ(other.read().body(), "10");
  asio::write(other.socket, asio::buffer(head("peer", 10) + "0123456789"));
  EXPECT_EQ(other.read().body(), "10");
  EXPECT_EQ(hub.service->heads_checked, 3);
}

// Bodies being read count against one budget across connections: a body that finds no room within the wait is
// refused with 503 and its connection closed, and the room comes back once a request is done with its body.
TEST(HttpServer, BodiesShareOneBudgetAndOneThatFindsNoRoomGets503) {
  ServerOptions options;
  options.body_budget = 1000;
  options.body_budget_wait = 100ms;
  Running hub(options);
  auto head = [](std::size_t length) { return head_with_length("POST /echo", "", length); };

  Client holding(hub.port);  // holds 800 bytes of the budget while its body is slow to come
  asio::write(holding.socket, asio::buffer(head(800) + std::string(400, 'a')));
  // Its head is looked at just before its room is taken, on the one loop thread the next request waits for.
  ASSERT_TRUE(eventually([&] { return hub.service->heads_checked == 1; }));

  Client refused(hub.port);
  const auto asked = std::chrono::steady_clock::now();
  asio::write(refused.socket, asio::buffer(head(800) + std::string(800, 'b')));
  auto no_room = refused.read();
  EXPECT_EQ(no_room.result_int(), 503);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 90ms);  // it waited for room first
  EXPECT_TRUE(refused.closed_by_server());

  asio::write(holding.socket, asio::buffer(std::string(400, 'a')));
  EXPECT_EQ(holding.read().body(), "800");
  Client after(hub.port);  // the room is back
  asio::write(after.socket, asio::buffer(head(800) + std::string(800, 'c')));
  EXPECT_EQ(after.read().body(), "800");
  // Nothing stays counted in flight (the last answer's count ends just after its bytes are out).
  EXPECT_TRUE(eventually([&] { return hub.server->requests_in_flight() == 0; }));
}

// A request without a body takes nothing of the body budget, so it never waits for room: with the whole budget
// held and another body waiting in turn, requests with no body or an empty one are served at once (were they to
// wait, the room would not come back before their wait ran out, and they would get 503), and the waiting body is
// served once the room is back.
TEST(HttpServer, ARequestWithoutABodyNeverWaitsForTheBudget) {
  ServerOptions options;
  options.body_budget = 1000;
  options.body_budget_wait = 3s;
  Running hub(options);
  auto head = [](std::string_view method, std::size_t length) {
    return head_with_length(std::string(method) + " /echo", "", length);
  };
  Client holding(hub.port);  // holds 800 bytes of the budget while its body is slow to come
  asio::write(holding.socket, asio::buffer(head("POST", 800) + std::string(400, 'a')));
  ASSERT_TRUE(eventually([&] { return hub.service->heads_checked == 1; }));
  Client waiting(hub.port);  // waits in turn for 800 more
  asio::write(waiting.socket, asio::buffer(head("POST", 800)));
  ASSERT_TRUE(eventually([&] { return hub.service->heads_checked == 2; }));

  const struct {
    std::string_view name;
    std::string request;
  } cases[] = {
      {"GET without a body", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"POST with an empty body", head("POST", 0)},
      {"PUT with an empty body", head("PUT", 0)},
  };
  for (const auto& c : cases) {
    Client plain(hub.port);
    asio::write(plain.socket, asio::buffer(c.request));
    const auto answer = plain.read();
    EXPECT_EQ(answer.result_int(), 200) << c.name;
    EXPECT_EQ(answer.body(), "0") << c.name;
  }
  EXPECT_EQ(hub.service->heads_checked, 2) << "a request without a body was looked at as one with a body";

  asio::write(holding.socket, asio::buffer(std::string(400, 'a')));
  EXPECT_EQ(holding.read().body(), "800");
  asio::write(waiting.socket, asio::buffer(std::string(800, 'b')));
  EXPECT_EQ(waiting.read().body(), "800");
}

// A stop closes connections whose bodies are still coming, one waiting in turn for the budget's room among them:
// woken by the stop (the room the others held comes back as they close), it reads nothing more and holds the stop
// up for no body.
TEST(HttpServer, AStopClosesABodyWaitingForTheBudget) {
  ServerOptions options;
  options.body_budget = 1000;
  options.body_budget_wait = 30s;
  Running hub(options);
  auto head = [] { return head_with_length("POST /echo", "", 800); };
  Client holding(hub.port);  // holds 800 bytes of the budget while its body is slow to come
  asio::write(holding.socket, asio::buffer(head() + std::string(400, 'a')));
  ASSERT_TRUE(eventually([&] { return hub.service->heads_checked == 1; }));
  Client waiting(hub.port);  // waits in turn for 800 more
  asio::write(waiting.socket, asio::buffer(head()));
  ASSERT_TRUE(eventually([&] { return hub.service->heads_checked == 2 && hub.server->requests_in_flight() == 2; }));

  const auto started = std::chrono::steady_clock::now();
  hub.stop(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the waiting body held the stop up";
  EXPECT_TRUE(holding.closed_by_server());
  EXPECT_TRUE(waiting.closed_by_server());
  EXPECT_EQ(hub.server->requests_in_flight(), 0u);
}

// What a handler's readers build is taken from the request's hold on the body budget: beside its own body and the
// holds of other requests, refused as busy while others hold the room, as never past the whole budget, and given
// back when the request goes.
TEST(HttpServer, AHandlersBuildRoomIsItsRequestsHoldOnTheBodyBudget) {
  ServerOptions options;
  options.body_budget = 1000;
  Running hub(options);
  struct Case {
    const char* target;
    std::size_t body;
    const char* answer;
  };
  const Case alone[] = {
      {"/room?n=500", 300, "yes"},
      {"/room?n=700", 300, "yes"},   // the whole budget
      {"/room?n=701", 300, "never"}, // past it, with its own body
      {"/room?n=1001", 0, "never"},
  };
  for (const auto& c : alone) {
    Client client(hub.port);
    client.send("POST", c.target, std::string(c.body, 'a'));
    EXPECT_EQ(client.read().body(), c.answer) << c.target;
  }
  auto holding = std::make_unique<Client>(hub.port);
  holding->send("POST", "/room?n=600&wait=1", std::string(100, 'a'));
  ASSERT_TRUE(eventually([&] { return hub.service->waiting == 1; }));
  {
    Client other(hub.port);
    other.send("POST", "/room?n=400", std::string(100, 'b'));
    EXPECT_EQ(other.read().body(), "busy");  // 700 held by the first, 100 by its own body
  }
  holding.reset();  // the caller goes: its handler is cancelled and its hold given back
  EXPECT_TRUE(eventually([&] {
    Client again(hub.port);
    again.send("POST", "/room?n=800", std::string(100, 'c'));
    return again.read().body() == "yes";
  }));
}

// A chunked body past the limit is still read to its end, its bytes there counted but not kept, so that its answer
// may name its whole size; an announced one past the limit is not read at all, its length known from its head.
TEST(HttpServer, ABodyPastTheLimitCarriesItsWholeLength) {
  ServerOptions options;
  options.body_limit = 1000;
  Running hub(options);
  auto chunked = [](std::size_t total) {
    std::string out = "POST /length HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < total; sent += 300) {
      const std::size_t n = std::min<std::size_t>(300, total - sent);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size + std::string(n, 'x') + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    const char* answer;
    bool closed;
  };
  const Case cases[] = {
      {"chunked within the limit", chunked(900), "over=0 kept=900 length=900", false},
      {"chunked past the limit", chunked(3000), "over=1 kept=1000 length=3000", true},
      {"announced within the limit", "POST /length HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "over=0 kept=5 length=5", false},
      {"announced past the limit", "POST /length HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n",
       "over=1 kept=0 length=5000", true},
  };
  for (const auto& c : cases) {
    Client client(hub.port);
    asio::write(client.socket, asio::buffer(c.request));
    auto answer = client.read();
    EXPECT_EQ(answer.body(), c.answer) << c.name;
    if (c.closed) {
      EXPECT_FALSE(answer.keep_alive()) << c.name;
    } else {
      EXPECT_TRUE(answer.keep_alive()) << c.name;
    }
  }
}

// A body that stops arriving is cut after the header time, not the much longer body time.
TEST(HttpServer, ABodyThatStopsArrivingIsCutAfterTheHeaderTime) {
  ServerOptions options;
  options.header_timeout = 500ms;
  options.body_timeout = 60s;
  Running hub(options);
  Client stalled(hub.port);
  // Bytes keep coming for a while, each well within the header time: the connection lives past it.
  asio::write(stalled.socket, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n")));
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(120ms);
    asio::write(stalled.socket, asio::buffer(std::string_view("a")));
  }
  EXPECT_TRUE(closed_within(stalled, 10s));  // far below the body time
}

// A request its head refuses is answered at once, its body unread and its connection closed: refused bodies
// that never come take no room from the budget, and an allowed one is read as before.
TEST(HttpServer, AHeadThatRefusesItsRequestIsAnsweredBeforeTheBody) {
  ServerOptions options;
  options.body_budget = 1000;
  options.body_budget_wait = 100ms;
  Running hub(options);
  auto head = [](std::string_view key, std::size_t length) {
    return head_with_length("POST /guarded", "x-key: " + std::string(key) + "\r\n", length);
  };
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 3; ++i) {
    auto& c = *refused.emplace_back(std::make_unique<Client>(hub.port));
    asio::write(c.socket, asio::buffer(head("no", 900)));  // announces most of the budget, sends none of it
    auto answer = c.read();
    EXPECT_EQ(answer.result_int(), 401);
    EXPECT_EQ(answer.body(), "no key");
  }
  for (auto& c : refused) EXPECT_TRUE(c->closed_by_server());
  Client allowed(hub.port);
  asio::write(allowed.socket, asio::buffer(head("yes", 900) + std::string(900, 'a')));
  EXPECT_EQ(allowed.read().body(), "900");
  // A request without a body is never looked at this way: its handler decides.
  const int checked = hub.service->heads_checked;
  Client plain(hub.port);
  plain.send("GET", "/guarded");
  EXPECT_EQ(plain.read().body(), "0");
  EXPECT_EQ(hub.service->heads_checked, checked);
}

// A body the service does not take is never read: the request is served at once without it, and its connection
// closed. Such bodies take no room from the budget, and the connection's next bytes are never read as a request.
TEST(HttpServer, ABodyTheServiceDoesNotTakeIsLeftUnread) {
  ServerOptions options;
  options.body_budget = 1000;
  options.body_budget_wait = 100ms;
  Running hub(options);
  std::vector<std::unique_ptr<Client>> unread;
  for (int i = 0; i < 3; ++i) {
    auto& c = *unread.emplace_back(std::make_unique<Client>(hub.port));
    // Announces most of the budget and sends a little of it, then a request of its own in the body's place.
    asio::write(c.socket, asio::buffer("POST /nobody HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\nabc"s));
    auto answer = c.read();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), "body 0");
    boost::system::error_code ignored;
    asio::write(c.socket, asio::buffer("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"s), ignored);
  }
  for (auto& c : unread) EXPECT_TRUE(c->closed_by_server());
  Client taken(hub.port);
  asio::write(taken.socket, asio::buffer("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n" +
                                         std::string(900, 'a')));
  EXPECT_EQ(taken.read().body(), "900");
}

// A body must keep to the rate floor in every window: one that trickles is cut once a window ends below it,
// well before the header or body time; one that keeps to it is read to its end.
TEST(HttpServer, ABodyBelowTheRateFloorIsCutAtTheWindowsEnd) {
  ServerOptions options;
  options.header_timeout = 30s;
  options.body_timeout = 60s;
  options.body_rate_window = 500ms;
  options.body_rate_floor = 100;
  Running hub(options);
  auto head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"s;

  Client trickle(hub.port);
  asio::write(trickle.socket, asio::buffer(head));
  const auto since = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {  // 5 bytes in the first window, then silence far shorter than the header time
    boost::system::error_code ignored;
    asio::write(trickle.socket, asio::buffer(std::string_view("a")), ignored);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed_within(trickle, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - since, 5s);

  Client steady(hub.port);
  asio::write(steady.socket, asio::buffer("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1500\r\n\r\n"s));
  for (int i = 0; i < 10; ++i) {
    asio::write(steady.socket, asio::buffer(std::string(150, 'b')));
    std::this_thread::sleep_for(60ms);  // 150 bytes every 60 ms: more than 1000 a window
  }
  EXPECT_EQ(steady.read().body(), "1500");
}

}  // namespace
}  // namespace tavrel::adapters::http

namespace tavrel::adapters::http {
namespace {

// One request on the connection, answered.
bool served(Client& c, const std::string& target) {
  c.send("GET", target);
  return c.read().result_int() == 200;
}

// A request that waits in its handler on the connection, until cancelled: the connection is busy meanwhile.
void start_waiting(Client& c, Running& hub) {
  const int before = hub.service->waiting;
  c.send("GET", "/wait");
  ASSERT_TRUE(eventually([&] { return hub.service->waiting > before; }));
}

// At a caller's own cap a new connection takes the place of the caller's connection idle longest, whether it has
// never asked for anything (an HTTP/2 one that sent only its preface too) or waits between requests; one with a
// request under way keeps its seat, and another caller is not held by this one's cap.
TEST(HttpServer, AConnectionIdleBetweenRequestsGivesItsSeatUpAtItsCallersCapAndBusyOnesKeepTheirs) {
  ServerOptions options;
  options.connections_per_peer = 2;
  Running hub(options);
  Client quiet_h2(hub.port, "127.0.0.2");
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  asio::write(quiet_h2.socket, asio::buffer(std::string(kHttp2Preface) + settings));
  Client asked(hub.port, "127.0.0.2");
  EXPECT_TRUE(served(asked, "/first"));
  ASSERT_TRUE(eventually([&] { return hub.server->open_connections() == 2; }));

  Client second(hub.port, "127.0.0.2");
  EXPECT_TRUE(served(second, "/second"));
  auto h2_closed = std::async(std::launch::async, [&] { return read_to_end(quiet_h2.socket); });
  EXPECT_EQ(h2_closed.wait_for(10s), std::future_status::ready);
  if (h2_closed.wait_for(0s) != std::future_status::ready) {
    beast::error_code ignored;
    quiet_h2.socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  Client third(hub.port, "127.0.0.2");
  EXPECT_TRUE(served(third, "/third"));
  EXPECT_TRUE(closed_within(asked, 10s));

  // Both of the caller's connections busy now: a new one is closed at once, and they go on.
  start_waiting(second, hub);
  start_waiting(third, hub);
  Client turned_away(hub.port, "127.0.0.2");
  EXPECT_TRUE(closed_within(turned_away, 10s));
  Client other(hub.port, "127.0.0.3");
  EXPECT_TRUE(served(other, "/other"));
  EXPECT_EQ(hub.service->cancelled, 0);
}

// At the total cap the caller holding the most connections gives its connection idle longest up, even though
// another caller's waited longer; a caller holding as many, all busy, is passed over.
TEST(HttpServer, AtTheTotalCapTheCallerHoldingTheMostGivesAnIdleConnectionUp) {
  ServerOptions options;
  options.max_connections = 5;
  Running hub(options);
  Client lone(hub.port, "127.0.0.2");  // idle longest of all
  EXPECT_TRUE(served(lone, "/lone"));
  std::vector<std::unique_ptr<Client>> many;
  for (int i = 0; i < 2; ++i) {
    many.push_back(std::make_unique<Client>(hub.port, "127.0.0.3"));
    EXPECT_TRUE(served(*many.back(), "/many"));
  }
  Client busy(hub.port, "127.0.0.4");
  Client busy_too(hub.port, "127.0.0.4");
  start_waiting(busy, hub);
  start_waiting(busy_too, hub);
  ASSERT_EQ(hub.server->open_connections(), 5u);
  Client late(hub.port, "127.0.0.5");
  EXPECT_TRUE(served(late, "/late"));
  EXPECT_TRUE(closed_within(*many[0], 10s));
  EXPECT_TRUE(served(lone, "/still"));
  EXPECT_TRUE(served(*many[1], "/still"));
  EXPECT_TRUE(eventually([&] { return hub.server->open_connections() == 5; }));
  EXPECT_EQ(hub.service->cancelled, 0);
}

// Without the owner known at accept no seat is kept for it; with the owner's user known, anyone else stops short of
// the owner's room, and the owner takes it.
TEST(HttpServer, EveryoneButTheOwnerStopsShortOfTheOwnersRoom) {
  const std::uint32_t self = ::geteuid();
  struct Case {
    const char* what;
    std::optional<std::uint32_t> owner;
    bool third_served;
  };
  for (const auto& c : std::vector<Case>{{"no owner known", std::nullopt, true},
                                         {"another user is the owner", self + 1, false},
                                         {"the owner", self, true}}) {
    SCOPED_TRACE(c.what);
    ServerOptions options;
    options.max_connections = 3;
    options.owner_room = 1;
    options.owner_uid = c.owner;
    Running hub(options);
    Client first(hub.port);
    Client second(hub.port, "127.0.0.2");
    start_waiting(first, hub);
    start_waiting(second, hub);
    Client third(hub.port, "127.0.0.3");
    if (c.third_served) {
      EXPECT_TRUE(served(third, "/third"));
    } else {
      EXPECT_TRUE(closed_within(third, 10s));
    }
  }
}

// Connections of the owner's own user whose requests a proxy relays for others (the tunnel's) leave the owner's room
// to the owner: they count as callers relayed, and one past the room everyone else gets is refused with 503 and
// closed, while the owner is still served.
TEST(HttpServer, RelayedRequestsOfTheOwnersUserLeaveTheOwnersRoomToTheOwner) {
  ServerOptions options;
  options.max_connections = 3;
  options.owner_room = 1;
  options.owner_uid = ::geteuid();
  Running hub(options);
  for (const char* header : {"cf-connecting-ip: 203.0.113.9", "X-Forwarded-For: 203.0.113.9", "Forwarded: for=x"}) {
    SCOPED_TRACE(header);
    const std::string relayed = "GET /wait HTTP/1.1\r\nHost: hub.example\r\n"s + header + "\r\n\r\n";
    std::vector<std::unique_ptr<Client>> tunnel;
    for (int i = 0; i < 2; ++i) {
      tunnel.push_back(std::make_unique<Client>(hub.port));
      const int before = hub.service->waiting;
      asio::write(tunnel.back()->socket, asio::buffer(relayed));
      ASSERT_TRUE(eventually([&] { return hub.service->waiting > before; }));
    }
    const int waiting = hub.service->waiting;
    Client past(hub.port);
    asio::write(past.socket, asio::buffer(relayed));
    EXPECT_EQ(past.read().result_int(), 503);
    EXPECT_TRUE(closed_within(past, 10s));
    ASSERT_TRUE(eventually([&] { return hub.server->open_connections() == 2; }));
    Client owner(hub.port);
    EXPECT_TRUE(served(owner, "/owner"));
    EXPECT_EQ(hub.service->waiting, waiting);
    for (auto& c : tunnel) c->socket.close();
    ASSERT_TRUE(eventually([&] { return hub.server->open_connections() == 1; }));
  }
}

// The closes of connections that give their seats up, held by the test (ServerHooks::hold_shed_close), with the
// server's open connections when each was asked for.
struct HeldCloses {
  std::size_t count() {
    std::lock_guard lock(mutex);
    return closes.size();
  }
  std::function<void()> at(std::size_t k) {
    std::lock_guard lock(mutex);
    return closes.at(k);
  }
  std::function<void(std::function<void()>)> hold() {
    return [this](std::function<void()> close) {
      std::lock_guard lock(mutex);
      open_then.push_back(server.load()->open_connections());
      closes.push_back(std::move(close));
    };
  }
  std::mutex mutex;
  std::vector<std::function<void()>> closes;
  std::vector<std::size_t> open_then;
  std::atomic<HttpServer*> server{nullptr};
};

// A server of `cap` connections and `shed_room` closing ones on `loops` loops of their own, whose shed
// connections' closes the test holds.
struct HeldHub {
  HeldHub(std::size_t cap, std::size_t shed_room, std::size_t loops) : hub(options(cap, shed_room), loops, hooks()) {
    held.server = hub.server.get();
  }
  static ServerOptions options(std::size_t cap, std::size_t shed_room) {
    ServerOptions o;
    o.max_connections = cap;
    o.shed_room = shed_room;
    return o;
  }
  ServerHooks hooks() {
    ServerHooks h;
    h.hold_shed_close = held.hold();
    return h;
  }
  HeldCloses held;
  Running hub;
};

// However long a shed connection's loop takes to close it, the newcomer is served at once; the shed one is counted
// until its socket is closed, and while the closing room is full a newcomer past the cap is closed at once, so the
// connections open (each a descriptor) never outnumber the cap and that room.
TEST(HttpServer, NewcomersAreServedAtOnceAndShedConnectionsCountUntilClosed) {
  HeldHub capped(3, 2, 2);
  auto& [held, hub] = capped;
  std::vector<std::unique_ptr<Client>> quiet;
  for (const char* peer : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    quiet.push_back(std::make_unique<Client>(hub.port, peer));
    ASSERT_TRUE(eventually([&] { return hub.server->open_connections() == quiet.size(); }));
  }
  std::vector<std::unique_ptr<Client>> late;
  for (const char* peer : {"127.0.0.6", "127.0.0.7"}) {
    late.push_back(std::make_unique<Client>(hub.port, peer));
    EXPECT_TRUE(served(*late.back(), "/late"));
  }
  EXPECT_EQ(held.count(), 2u);
  for (const auto open : held.open_then) EXPECT_LE(open, 5u);
  EXPECT_LE(hub.server->open_connections(), 5u);
  Client past(hub.port, "127.0.0.8");
  EXPECT_TRUE(closed_within(past, 10s));
  EXPECT_EQ(held.count(), 2u);

  // The oldest quiet one went first; once its close has run, one more may be shed.
  held.at(0)();
  EXPECT_TRUE(closed_within(*quiet[0], 10s));
  ASSERT_TRUE(eventually([&] { return hub.server->open_connections() == 4; }));
  Client next(hub.port, "127.0.0.9");
  EXPECT_TRUE(served(next, "/next"));
  EXPECT_EQ(held.count(), 3u);
  held.at(1)();
  held.at(2)();
  EXPECT_TRUE(closed_within(*quiet[1], 10s));
  EXPECT_TRUE(closed_within(*quiet[2], 10s));
  EXPECT_TRUE(eventually([&] { return hub.server->open_connections() == 3; }));
}

// On a server of one seat: a quiet connection holding it, and a newcomer served in its place while the quiet one's
// close is held. Built in that order: the newcomer connects once the quiet one is counted.
struct NewcomerInTheSeatOfAHeldClose {
  explicit NewcomerInTheSeatOfAHeldClose(HeldHub& capped)
      : quiet(capped.hub.port, "127.0.0.3"),
        quiet_seated(eventually([&] { return capped.hub.server->open_connections() == 1; })),
        newcomer(capped.hub.port, "127.0.0.4"),
        newcomer_served(served(newcomer, "/new")),
        held(capped.held.count() == 1) {}
  bool ready() const { return quiet_seated && newcomer_served && held; }
  Client quiet;
  bool quiet_seated;
  Client newcomer;
  bool newcomer_served;
  bool held;
};

// A connection picked just as its request came in (its close not run yet) answers that request, saying it closes,
// and then closes; the newcomer it gave its seat to is served meanwhile. An answer that would keep the connection
// open is not lost either: an event stream is answered and ends at once (its client comes back on a connection of
// its own), and an upgrade is refused with 503.
TEST(HttpServer, AConnectionShedAsItsRequestCameInAnswersItAndCloses) {
  struct Case {
    const char* target;
    unsigned status;
  };
  for (const auto& c : {Case{"/picked", 200}, Case{"/stream", 200}, Case{"/upgrade", 503}}) {
    SCOPED_TRACE(c.target);
    HeldHub capped(1, 1, 1);
    auto& [held, hub] = capped;
    NewcomerInTheSeatOfAHeldClose shed(capped);
    ASSERT_TRUE(shed.ready());
    Client& picked = shed.quiet;
    Client& newcomer = shed.newcomer;
    picked.send("GET", c.target);
    const auto answer = picked.read();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_TRUE(closed_within(picked, 10s));
    held.at(0)();  // late: the connection has gone by itself
    EXPECT_TRUE(served(newcomer, "/again"));
    EXPECT_TRUE(eventually([&] { return hub.server->open_connections() == 1 && hub.server->open_event_streams() == 0; }));
    EXPECT_EQ(hub.service->taken_over, 0);
  }
}

// A stop closes a connection whose shed close never came.
TEST(HttpServer, AStopClosesAShedConnectionWhoseCloseIsHeld) {
  HeldHub capped(1, 1, 1);
  NewcomerInTheSeatOfAHeldClose shed(capped);
  ASSERT_TRUE(shed.ready());
  capped.hub.stop(2s);
  EXPECT_TRUE(closed_within(shed.quiet, 10s));
  EXPECT_TRUE(closed_within(shed.newcomer, 10s));
}

}  // namespace
}  // namespace tavrel::adapters::http
