// The program entry: runtime, signals, start-up and shutdown.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "adapters/http_health.hpp"
#include "support/core/log.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tavrel_server";

std::string setting(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return fallback;
}

// Resolves "host:port" and binds the first address that accepts; the error of the last attempt otherwise.
tcp::acceptor bind_listener(asio::io_context& io, const std::string& bind) {
  auto colon = bind.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("invalid socket address");
  std::string host = bind.substr(0, colon);
  std::string port = bind.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) throw std::runtime_error("could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(io);
    acceptor.open(entry.endpoint().protocol(), last);
    if (last) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), last);
    acceptor.bind(entry.endpoint(), last);
    if (last) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    return acceptor;
  }
  throw std::system_error(last);
}

}  // namespace

int main() {
  // A write to a dead child's pipe or a closed socket must be an error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);

  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::optional<asio::io_context> io;
  try {
    io.emplace(static_cast<int>(workers));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  tavrel::log::init_from_env();

  std::string bind = setting("TAVREL_BIND", setting("CORVESSA_BIND", "127.0.0.1:8788"));
  std::optional<tcp::acceptor> acceptor;
  try {
    acceptor.emplace(bind_listener(*io, bind));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }

  // Registered before serving, so that a client that saw the hub answer can always stop it cleanly.
  asio::signal_set signals(*io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    tavrel::log::info(kTarget, "종료 신호를 받았다 — 달리는 답을 기다린다", {{"grace_ms", 0}});
    boost::system::error_code ignored;
    acceptor->close(ignored);
    io->stop();
  });

  tavrel::adapters::HealthInfo info{setting("TAVREL_ENGINE", "claude"), !setting("TAVREL_TOKEN", "").empty()};
  asio::co_spawn(*io, tavrel::adapters::serve_health(*acceptor, info), asio::detached);

  auto local = acceptor->local_endpoint();
  tavrel::log::info(kTarget, "tavrel 서버 시작",
                    {{"bind", bind}, {"addr", local.address().to_string() + ":" + std::to_string(local.port())},
                     {"engine", info.engine}, {"auth", info.auth}});

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  tavrel::log::info(kTarget, "잃은 답 없이 내려간다");
  return 0;
}
