#pragma once
// One connection over loopback for the harnesses that feed a server's reader as a client would: the input is written
// from a client socket on the harness's own loop, the loop runs until nothing more is ready (the server has taken in
// all it will), then the client's sending side is shut and what comes back is read to its end. The client closes
// with a reset, so that a run of many connections leaves no ports waiting.
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavrel::fuzz {

namespace asio = boost::asio;

// A listening socket on a loopback port of its own.
inline asio::ip::tcp::acceptor loopback_acceptor(asio::io_context& io) {
  return asio::ip::tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
}

// A client connected to `to`, its close a reset.
inline asio::ip::tcp::socket loopback_client(asio::io_context& io, const asio::ip::tcp::endpoint& to) {
  asio::ip::tcp::socket client(io);
  client.connect(to);
  client.set_option(asio::socket_base::linger(true, 0));
  return client;
}

// Runs the loop until nothing is ready to run.
inline void run_until_quiet(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

// Writes `input` on `client`, lets the loop take it in, shuts the client's sending side and reads until the other
// side ends the connection.
inline void send_and_drain(asio::io_context& io, asio::ip::tcp::socket& client, std::string_view input) {
  bool written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                                   asio::as_tuple(asio::use_awaitable));
        written = true;
      },
      asio::detached);
  while (!written) io.run_one();
  run_until_quiet(io);
  boost::system::error_code ignored;
  client.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char scratch[16 * 1024];
        for (;;) {
          auto [ec, n] = co_await client.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        ended = true;
      },
      asio::detached);
  while (!ended) io.run_one();
  io.restart();
}

}  // namespace tavrel::fuzz
