#pragma once
// The HTTP server as a client meets it: for each input a server of its own on a loopback port, run on the
// harness's loop, one connection that sends the input (loopback.hpp), and a service that answers every request
// with what the transport made of it and stops the run when the transport breaks a promise it makes its services:
// no body kept past the body limit, and a body read to its end as long as the length it announced. Small limits
// let the input pass them: a body limit of 256 bytes, a head limit of 2 KiB.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/http/server.hpp"
#include "loopback.hpp"

namespace tavrel::fuzz {

inline constexpr std::size_t kServedBodyLimit = 256;
inline constexpr std::size_t kServedHeadLimit = 2048;

// Refuses "/refused" from its head when a body is to follow (413) and serves "/bodiless" without its body; answers
// everything else 200.
class CheckingService final : public adapters::http::Service {
 public:
  boost::asio::awaitable<adapters::http::Response> serve(adapters::http::Request& request) override {
    if (request.body.size() > kServedBodyLimit) __builtin_trap();
    const bool whole = !request.body_over_limit && request.path != "/bodiless";
    if (whole && request.body_length && request.body.size() != *request.body_length) __builtin_trap();
    std::string text = request.method + " " + request.path + " " + std::to_string(request.body.size());
    if (request.body_length) text += " of " + std::to_string(*request.body_length);
    if (request.body_over_limit) text += " over";
    co_return adapters::http::text_answer(200, std::move(text));
  }
  std::optional<adapters::http::Response> refuse_head(const adapters::http::Request& head) override {
    if (head.path == "/refused") return adapters::http::text_answer(413, "refused");
    return std::nullopt;
  }
  bool takes_body(const adapters::http::Request& head) override { return head.path != "/bodiless"; }
};

// Serves one connection that sends `input`, to its end, then stops the server.
inline void serve_connection(std::string_view input) {
  asio::io_context io;
  adapters::http::ServerOptions options;
  options.body_limit = kServedBodyLimit;
  options.header_limit = kServedHeadLimit;
  options.body_budget_wait = std::chrono::milliseconds(0);
  auto acceptor = loopback_acceptor(io);
  const auto endpoint = acceptor.local_endpoint();
  auto server = std::make_shared<adapters::http::HttpServer>(std::move(acceptor), std::make_shared<CheckingService>(),
                                                             options);
  asio::co_spawn(io, server->run(), asio::detached);
  {
    auto client = loopback_client(io, endpoint);
    send_and_drain(io, client, input);
  }
  asio::co_spawn(io, server->stop(std::chrono::milliseconds(0)), asio::detached);
  io.run_for(std::chrono::seconds(1));
}

}  // namespace tavrel::fuzz
