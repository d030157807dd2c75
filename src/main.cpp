// The program entry: runtime, signals, start-up and shutdown.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "adapters/http_api.hpp"
#include "adapters/http_server.hpp"
#include "adapters/token_guard.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/config.hpp"
#include "support/core/log.hpp"
#include "support/core/settings.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tavrel_server";
// How long a stop waits for requests in flight; open event streams are left behind.
constexpr std::chrono::milliseconds kServerStopLimit{3000};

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

  namespace http_api = tavrel::adapters::http_api;
  auto config = tavrel::Config::from_env();
  http_api::ApiState state;
  state.hub_token = config.token;
  state.engine_name = config.engine;
  state.clock = std::make_shared<tavrel::async::SystemClock>();
  state.data_dir = tavrel::settings::data_dir();
  state.profile_file = config.profile_file;
  tavrel::adapters::token_guard::load_marks(state.data_dir, state.hub_token);

  auto local = acceptor->local_endpoint();
  auto server = std::make_shared<tavrel::adapters::http::HttpServer>(std::move(*acceptor),
                                                                    http_api::build_router(std::move(state)));

  // Registered before serving, so that a client that saw the hub answer can always stop it cleanly.
  asio::signal_set signals(*io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    tavrel::log::info(kTarget, "종료 신호를 받았다 — 달리는 답을 기다린다", {{"grace_ms", 0}});
    asio::co_spawn(*io, server->stop(kServerStopLimit), [&](std::exception_ptr) {
      tavrel::log::info(kTarget, "열린 SSE 연결은 두고 내려간다");
      io->stop();
    });
  });

  asio::co_spawn(*io, server->run(), asio::detached);
  tavrel::log::info(kTarget, "tavrel 서버 시작",
                    {{"bind", bind}, {"addr", local.address().to_string() + ":" + std::to_string(local.port())},
                     {"engine", config.engine}, {"auth", config.token.has_value()}});

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  tavrel::log::info(kTarget, "잃은 답 없이 내려간다");
  return 0;
}
