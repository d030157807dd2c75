// Fan-out of one streamed answer to many event-stream clients.
//
// Opens N connections to GET /api/events of a running hub, waits until each has received its first "reset"
// event, then sends one message (POST /api/threads) whose answer carries time stamps: the fake `claude` program
// in its clock mode writes the wall-clock time in nanoseconds as the text of each piece. Every client parses
// every stamp of every message_delta it receives (the hub may merge pieces) and records now - stamp, until it
// has seen message_ended for the answer, or the time limit passes.
//
// The delay so measured runs from the fake program's write to the client's parse: an upper bound of the
// hub's publish-to-client delay (it adds the pipe, the engine reader and this client's own scheduling). The
// engine holds text pieces back for up to 50 ms and sends them as one (a piece that arrives within 50 ms of the
// last send waits for the next one), so the delay of every piece includes that wait; the newest piece of each
// message_delta is the one whose arrival released the batch, so its delay is the one closest to publish -> client.
// Both are printed.
//
// With --pid it also reads the hub's VmRSS from /proc/<pid>/status: idle (before connecting), with every stream
// open, right after the answer, and after the clients have closed their streams.
//
// Usage: sse_fanout --port P [--host 127.0.0.1] [--clients 1000] [--threads 2] [--timeout 60] [--pid PID]
//                   [--text fake:clock]
// Exit status 0 when every client saw the end of the answer, 1 otherwise, 2 for bad arguments.
// The hub builds Asio once in a library of its own; this program stands alone and uses the header-only form.
#undef BOOST_ASIO_SEPARATE_COMPILATION

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  int clients = 1000;
  int threads = 2;
  int timeout_s = 60;
  int pid = 0;
  std::string text = "fake:clock";
};

// The value of a JSON string member `"key":"..."` in a compact JSON text (no escapes expected in it).
std::string_view string_member(std::string_view json, std::string_view key) {
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":\"";
  auto at = json.find(pattern);
  if (at == std::string_view::npos) return {};
  auto start = at + pattern.size();
  auto end = json.find('"', start);
  if (end == std::string_view::npos) return {};
  return json.substr(start, end - start);
}

struct Shared {
  std::atomic<int> connected{0};
  std::atomic<int> ready{0};    // got the first reset
  std::atomic<int> ended{0};    // saw message_ended of the answer
  std::atomic<int> failed{0};   // connection refused, closed early, bad answer
  std::atomic<bool> triggered{false};
};

class Client {
 public:
  // Each client lives on one loop run by one thread: no strand needed.
  Client(asio::io_context& io, Shared& shared) : io_(io), sock_(io), shared_(shared) {}

  void start(const tcp::endpoint& ep, std::string request) {
    asio::co_spawn(io_, run(ep, std::move(request)), asio::detached);
  }
  void close() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_both, ignored);
      sock_.close(ignored);
    });
  }

  // Read once every client has ended (or after the run): the coroutine records nothing after `ended_`.
  std::vector<std::int64_t> delays;         // every stamp
  std::vector<std::int64_t> newest_delays;  // the newest stamp of each message_delta
  std::uint64_t deltas = 0;        // message_delta events of the answer
  std::uint64_t stamps = 0;        // time stamps in them
  std::uint64_t events = 0;        // every event after the trigger
  std::uint64_t lag_resets = 0;    // reset events after the first one: the hub dropped events for this stream
  std::int64_t end_ns = 0;
  std::string error;

 private:
  asio::awaitable<void> run(tcp::endpoint ep, std::string request) {
    auto [cec] = co_await sock_.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return fail("connect: " + cec.message());
    boost::system::error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    shared_.connected.fetch_add(1);
    auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return fail("write: " + wec.message());
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [rec, n] = co_await sock_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) {
        if (!ended_) fail("read: " + rec.message());
        co_return;
      }
      raw_.append(buf.data(), n);
      if (!decode()) co_return;
    }
  }

  void fail(std::string why) {
    if (error.empty()) error = std::move(why);
    if (!failed_) {
      failed_ = true;
      shared_.failed.fetch_add(1);
    }
  }

  // HTTP framing: the header, then chunked (or plain) body bytes into sse_. False on a bad answer.
  bool decode() {
    if (!headers_done_) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      std::string_view head(raw_.data(), end);
      if (!head.starts_with("HTTP/1.1 200")) {
        fail("answer: " + std::string(head.substr(0, head.find('\r'))));
        return false;
      }
      std::string lower(head);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
      raw_.erase(0, end + 4);
      headers_done_ = true;
    }
    if (!chunked_) {
      sse_ += raw_;
      raw_.clear();
    } else {
      std::size_t pos = 0;
      for (;;) {
        if (chunk_left_ == 0) {
          if (need_crlf_) {
            if (raw_.size() - pos < 2) break;
            pos += 2;
            need_crlf_ = false;
          }
          auto eol = raw_.find("\r\n", pos);
          if (eol == std::string::npos) break;
          std::size_t size = 0;
          auto [p, ec] = std::from_chars(raw_.data() + pos, raw_.data() + eol, size, 16);
          (void)p;
          if (ec != std::errc()) {
            fail("bad chunk header");
            return false;
          }
          pos = eol + 2;
          if (size == 0) {
            if (!ended_) fail("stream ended");
            return false;
          }
          chunk_left_ = size;
        }
        std::size_t take = std::min(chunk_left_, raw_.size() - pos);
        if (take == 0) break;
        sse_.append(raw_, pos, take);
        pos += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) need_crlf_ = true;
      }
      raw_.erase(0, pos);
    }
    parse_events();
    return true;
  }

  void parse_events() {
    std::size_t pos = 0;
    for (;;) {
      auto end = sse_.find("\n\n", pos);
      if (end == std::string::npos) break;
      std::string_view block(sse_.data() + pos, end - pos);
      pos = end + 2;
      std::string_view name, data;
      while (!block.empty()) {
        auto eol = block.find('\n');
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 1);
        if (line.starts_with("event: ")) name = line.substr(7);
        else if (line.starts_with("data: ")) data = line.substr(6);  // the hub's JSON is one line
      }
      if (!name.empty()) on_event(name, data);
    }
    sse_.erase(0, pos);
  }

  void on_event(std::string_view name, std::string_view data) {
    if (name == "reset") {
      if (!ready_) {
        ready_ = true;
        shared_.ready.fetch_add(1);
      } else {
        ++lag_resets;
      }
      return;
    }
    if (ended_ || !shared_.triggered.load(std::memory_order_relaxed)) return;
    ++events;
    if (name == "message_delta") {
      auto id = string_member(data, "message_id");
      if (answer_id_.empty()) answer_id_ = id;
      if (id != answer_id_) return;
      ++deltas;
      const std::int64_t now = wall_ns();
      std::string_view text = string_member(data, "delta");
      std::int64_t newest = 0;
      while (!text.empty()) {
        auto sp = text.find(' ');
        std::string_view word = text.substr(0, sp);
        text = sp == std::string_view::npos ? std::string_view{} : text.substr(sp + 1);
        std::int64_t stamp = 0;
        auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), stamp);
        if (ec != std::errc() || p != word.data() + word.size() || stamp <= 0) continue;
        ++stamps;
        delays.push_back(now - stamp);
        newest = std::max(newest, stamp);
      }
      if (newest > 0) newest_delays.push_back(now - newest);
    } else if (name == "message_ended") {
      if (!answer_id_.empty() && string_member(data, "message_id") == answer_id_) {
        ended_ = true;
        end_ns = wall_ns();
        shared_.ended.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  }

  asio::io_context& io_;
  tcp::socket sock_;
  Shared& shared_;
  std::string raw_;
  std::string sse_;
  std::string answer_id_;
  std::size_t chunk_left_ = 0;
  bool need_crlf_ = false;
  bool headers_done_ = false;
  bool chunked_ = false;
  bool ready_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

std::optional<long> rss_kib(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

std::string rss_text(int pid) {
  auto v = rss_kib(pid);
  if (!v) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(*v) / 1024.0);
  return buf;
}

// POST /api/threads {"text": ...} on a connection of its own; the status line and body of the answer.
std::string post_message(asio::io_context& io, const tcp::endpoint& ep, const std::string& host, const std::string& text) {
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(ep, ec);
  if (ec) return "connect: " + ec.message();
  std::string body = "{\"text\":\"" + text + "\"}";
  std::string req = "POST /api/threads HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  asio::write(sock, asio::buffer(req), ec);
  if (ec) return "write: " + ec.message();
  std::string answer;
  std::vector<char> buf(4096);
  for (;;) {
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    answer.append(buf.data(), n);
    if (ec) break;
  }
  auto head_end = answer.find("\r\n");
  auto body_at = answer.find("\r\n\r\n");
  return answer.substr(0, head_end) + (body_at == std::string::npos ? "" : " " + answer.substr(body_at + 4));
}

double percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1e6;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = v;
    else if (a == "--clients") o.clients = std::atoi(v.c_str());
    else if (a == "--threads") o.threads = std::atoi(v.c_str());
    else if (a == "--timeout") o.timeout_s = std::atoi(v.c_str());
    else if (a == "--pid") o.pid = std::atoi(v.c_str());
    else if (a == "--text") o.text = v;
    else return false;
  }
  return !o.port.empty() && o.clients > 0 && o.threads > 0 && o.timeout_s > 0;
}

// Waits, polling, until `done` holds or the deadline passes; true when it held.
template <class Pred>
bool wait_until(Pred done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse_args(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: sse_fanout --port P [--host H] [--clients N] [--threads T] [--timeout S] [--pid PID] [--text T]\n");
    return 2;
  }
  // One descriptor per stream: take the hard limit.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(opt.clients) + 64) {
    std::fprintf(stderr, "open-file limit %lu is too low for %d clients\n", static_cast<unsigned long>(lim.rlim_cur),
                 opt.clients);
    return 2;
  }

  // One loop per thread, each with its share of the streams: threads sharing one loop take turns at its queue, and
  // at 1,000 streams this client, not the hub, then set the delay of the last streams served.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < opt.threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *loops.front();
  tcp::resolver resolver(io);
  const tcp::endpoint ep = *resolver.resolve(opt.host, opt.port, tcp::resolver::numeric_service).begin();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout_s);

  const std::string rss_idle = rss_text(opt.pid);
  Shared shared;
  std::vector<std::unique_ptr<Client>> clients;
  clients.reserve(static_cast<std::size_t>(opt.clients));
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: " + opt.host + ":" + opt.port +
                              "\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    work.push_back(asio::make_work_guard(*loop));
    threads.emplace_back([l = loop.get()] { l->run(); });
  }

  const auto t_connect = std::chrono::steady_clock::now();
  for (int i = 0; i < opt.clients; ++i) {
    clients.push_back(std::make_unique<Client>(*loops[static_cast<std::size_t>(i) % loops.size()], shared));
    clients.back()->start(ep, request);
  }
  const int n = opt.clients;
  bool all_ready = wait_until([&] { return shared.ready.load() + shared.failed.load() >= n; }, deadline);
  const double connect_s = since(t_connect);
  // Let the hub settle after the burst of connections before taking its memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string rss_open = rss_text(opt.pid);
  std::printf("streams open: %d of %d ready (first reset received) in %.3f s, %d failed\n", shared.ready.load(), n,
              connect_s, shared.failed.load());

  int status = 0;
  double answer_s = 0;
  std::int64_t trigger_ns = 0;
  if (all_ready && shared.failed.load() == 0) {
    shared.triggered.store(true);
    trigger_ns = wall_ns();
    const auto t_trigger = std::chrono::steady_clock::now();
    const std::string reply = post_message(io, ep, opt.host, opt.text);
    std::printf("POST /api/threads {\"text\":\"%s\"}: %s\n", opt.text.c_str(), reply.substr(0, 200).c_str());
    bool all_ended = wait_until([&] { return shared.ended.load(std::memory_order_acquire) + shared.failed.load() >= n; },
                                deadline);
    answer_s = since(t_trigger);
    if (!all_ended || shared.failed.load() > 0) status = 1;
  } else {
    status = 1;
  }
  const std::string rss_after = rss_text(opt.pid);

  for (auto& c : clients) c->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string rss_closed = rss_text(opt.pid);
  work.clear();
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();

  // Everything below reads the clients after their coroutines have stopped.
  std::vector<std::int64_t> all, newest;
  std::uint64_t deltas = 0, stamps = 0, events = 0, lag_resets = 0;
  std::uint64_t min_stamps = UINT64_MAX, max_stamps = 0, min_deltas = UINT64_MAX, max_deltas = 0;
  std::int64_t last_end = 0;
  int ended = 0;
  std::string first_error;
  for (auto& c : clients) {
    all.insert(all.end(), c->delays.begin(), c->delays.end());
    newest.insert(newest.end(), c->newest_delays.begin(), c->newest_delays.end());
    deltas += c->deltas;
    stamps += c->stamps;
    events += c->events;
    lag_resets += c->lag_resets;
    min_stamps = std::min(min_stamps, c->stamps);
    max_stamps = std::max(max_stamps, c->stamps);
    min_deltas = std::min(min_deltas, c->deltas);
    max_deltas = std::max(max_deltas, c->deltas);
    if (c->end_ns > 0) {
      ++ended;
      last_end = std::max(last_end, c->end_ns);
    }
    if (first_error.empty() && !c->error.empty()) first_error = c->error;
  }
  std::sort(all.begin(), all.end());
  std::sort(newest.begin(), newest.end());
  const double span_s = last_end > trigger_ns ? static_cast<double>(last_end - trigger_ns) / 1e9 : answer_s;

  std::printf("answer ended at %d of %d clients, %.3f s after the POST%s\n", ended, n, span_s,
              status == 0 ? "" : " (INCOMPLETE)");
  if (!first_error.empty()) std::printf("first client error: %s\n", first_error.c_str());
  std::printf("received: %llu events, %llu message_delta (per client %llu..%llu), %llu time stamps (per client %llu..%llu)\n",
              static_cast<unsigned long long>(events), static_cast<unsigned long long>(deltas),
              static_cast<unsigned long long>(min_deltas == UINT64_MAX ? 0 : min_deltas),
              static_cast<unsigned long long>(max_deltas), static_cast<unsigned long long>(stamps),
              static_cast<unsigned long long>(min_stamps == UINT64_MAX ? 0 : min_stamps),
              static_cast<unsigned long long>(max_stamps));
  std::printf("lag resets (events the hub dropped for a slow stream): %llu\n", static_cast<unsigned long long>(lag_resets));
  if (span_s > 0) {
    std::printf("deliveries/s: %.0f events, %.0f message_delta, %.0f stamps (over the %.3f s from POST to the last end)\n",
                static_cast<double>(events) / span_s, static_cast<double>(deltas) / span_s,
                static_cast<double>(stamps) / span_s, span_s);
  }
  const auto print_delays = [](const char* what, const std::vector<std::int64_t>& v) {
    std::printf("%s, ms: p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f  min %.2f  (n=%zu)\n", what, percentile(v, 50),
                percentile(v, 90), percentile(v, 99), percentile(v, 99.9),
                v.empty() ? 0.0 : static_cast<double>(v.back()) / 1e6, v.empty() ? 0.0 : static_cast<double>(v.front()) / 1e6,
                v.size());
  };
  print_delays("delay of every piece, fake write -> client parse (includes the engine's piece window)", all);
  print_delays("delay of the newest piece of each message_delta (~ publish -> client, upper bound)", newest);
  if (opt.pid > 0) {
    std::printf("hub VmRSS: idle %s, %d streams open %s, after the answer %s, streams closed %s\n", rss_idle.c_str(), n,
                rss_open.c_str(), rss_after.c_str(), rss_closed.c_str());
  }
  return status;
}
