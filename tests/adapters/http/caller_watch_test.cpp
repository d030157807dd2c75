#include "adapters/http/caller_watch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tavrel::adapters::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connection on loopback: the server's end, which the watch reads, and the caller's.
struct Connection {
  asio::io_context io;
  tcp::socket server{io};
  tcp::socket caller{io};
  int gone = 0;

  Connection() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    caller.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  // Runs the loop until nothing is left to do now and the server's end holds no bytes a read armed there would take.
  void turn() {
    for (int i = 0; i < 5000; ++i) {
      io.restart();
      io.poll();
      if (i >= 3 && waiting() == 0) break;
    }
  }
  std::size_t waiting() {
    boost::system::error_code ignored;
    return server.available(ignored);
  }
  void send(std::size_t bytes) { asio::write(caller, asio::buffer(std::string(bytes, 'x'))); }
  // The caller goes: a close, or a reset.
  void leave(bool reset) {
    if (reset) caller.set_option(asio::socket_base::linger(true, 0));
    caller.close();
  }
  // Runs the loop until `gone` was called, within a generous limit.
  bool until_gone() {
    for (int i = 0; i < 2000 && gone == 0; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return gone == 1;
  }
};

// While a handler runs: a byte from the caller ends the watch without taking it from the socket (a pipelined next
// request stays whole), and the caller closing or resetting is its going away.
TEST(HandlerWatch, AByteEndsTheWatchUntakenAndACloseOrResetIsTheCallerGone) {
  {
    Connection c;
    std::optional<HandlerWatch> watch;
    watch.emplace(c.io.get_executor(), c.server, [&c] { ++c.gone; });
    c.turn();
    c.send(3);
    c.turn();
    c.leave(false);
    c.turn();
    EXPECT_EQ(c.gone, 0) << "the watch ended with the first byte";
    std::string read(3, '\0');
    EXPECT_EQ(asio::read(c.server, asio::buffer(read)), 3u);
  }
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Connection c;
    std::optional<HandlerWatch> watch;
    watch.emplace(c.io.get_executor(), c.server, [&c] { ++c.gone; });
    c.turn();
    c.leave(reset);
    EXPECT_TRUE(c.until_gone());
  }
}

// While an event stream is written: what the caller sends is dropped and the watch goes on, up to the drop limit;
// past it, or on a close or a reset, the caller is gone. A watch ended first never calls.
TEST(StreamWatch, DropsWhatComesUpToTheLimitAndEndsOnACloseOrAReset) {
  struct Case {
    const char* name;
    std::size_t sent;
    std::optional<bool> leaves;  // a reset when true; none: stays
    bool gone;
  };
  const Case cases[] = {
      {"sends within the limit and stays", StreamWatch::kDropLimit, std::nullopt, false},
      {"sends past the limit", StreamWatch::kDropLimit + 1, std::nullopt, true},
      {"sends, then closes", 1000, false, true},
      {"resets", 0, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c;
    std::optional<StreamWatch> watch;
    watch.emplace(c.io.get_executor(), c.server, [&c] { ++c.gone; });
    c.turn();
    if (k.sent > 0) c.send(k.sent);
    if (k.leaves) c.leave(*k.leaves);
    if (k.gone) {
      EXPECT_TRUE(c.until_gone());
    } else {
      c.turn();
      EXPECT_EQ(c.waiting(), 0u) << "what came was read";
      EXPECT_EQ(c.gone, 0);
    }
  }
  Connection c;
  std::optional<StreamWatch> watch;
  watch.emplace(c.io.get_executor(), c.server, [&c] { ++c.gone; });
  c.turn();
  watch.reset();
  c.leave(true);
  c.turn();
  EXPECT_EQ(c.gone, 0);
}

}  // namespace
}  // namespace tavrel::adapters::http
