#pragma once
// One connection over loopback for the harnesses that feed a server's reader as a client would: the input is written
// from a client socket on the harness's own loop, the loop runs until nothing more is ready (the server has taken in
// all it will) and what comes back is read for as long as more comes, then the client closes with a reset, which
// the server reads as the client's end. The client never shuts its sending side: a client that ends first waits
// out TIME_WAIT once the server ends too, whatever its close, one port per input; with the reset a run of many
// connections leaves no ports waiting.
//
// libFuzzer's -timeout alarm is a signal that may come while the harness's thread is in any system call: no blocking
// call here gives up on EINTR. The connect goes through the loop (its waits already go on after a signal), and the
// accept, the write and the read of the harnesses' own sockets are tried again when a signal cut them short.
#include <array>
#include <string_view>
#include <boost/system/system_error.hpp>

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

// Runs `call` (a blocking call taking an error code) again for as long as a signal cuts it short; a failure of
// its own ends the run, as the throwing form of the call would.
template <class Call>
auto again_after_signals(Call call) {
  for (;;) {
    boost::system::error_code ec;
    auto done = call(ec);
    if (!ec) return done;
    if (ec != asio::error::interrupted) throw boost::system::system_error(ec);
  }
}

// A client connected to `to`, its close a reset. The connect runs on the loop, which may run whatever else is
// ready there meanwhile (the server taking the connection in).
inline asio::ip::tcp::socket loopback_client(asio::io_context& io, const asio::ip::tcp::endpoint& to) {
  asio::ip::tcp::socket client(io);
  bool connected = false;
  boost::system::error_code failed;
  client.async_connect(to, [&](const boost::system::error_code& ec) {
    failed = ec;
    connected = true;
  });
  while (!connected) io.run_one();
  // A loop that ran out of work stops; the harness runs it again.
  if (io.stopped()) io.restart();
  if (failed) throw boost::system::system_error(failed);
  client.set_option(asio::socket_base::linger(true, 0));
  return client;
}

// The connection a blocking accept takes from `acceptor` (one is waiting, or the call waits for it).
inline asio::ip::tcp::socket loopback_accept(asio::ip::tcp::acceptor& acceptor) {
  return again_after_signals([&](boost::system::error_code& ec) { return acceptor.accept(ec); });
}

// Writes all of `bytes` on `client` with blocking writes.
inline void write_all(asio::ip::tcp::socket& client, std::string_view bytes) {
  while (!bytes.empty()) {
    bytes.remove_prefix(again_after_signals(
        [&](boost::system::error_code& ec) { return client.write_some(asio::buffer(bytes.data(), bytes.size()), ec); }));
  }
}

// Runs the loop until nothing is ready to run.
inline void run_until_quiet(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

// Writes `input` on `client`, lets the loop take it in, reads what the server has answered as long as the loop finds
// more to do, and closes the client (a reset).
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
  std::array<char, 16 * 1024> scratch;
  boost::system::error_code ec;
  for (;;) {
    run_until_quiet(io);
    std::size_t read = 0;
    while (!ec && client.available(ec) > 0) {
      read += client.read_some(asio::buffer(scratch), ec);
      if (ec == asio::error::interrupted) ec = {};
    }
    if (read == 0 || ec) break;
  }
  client.close(ec);
}

}  // namespace tavrel::fuzz
