#pragma once
// HTTP/2 over cleartext TCP with prior knowledge (h2c): one connection, many streams, each answered through the
// same Service as HTTP/1.1. The HTTP/1.1 server hands a connection here when it opens with the HTTP/2 preface.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "adapters/http/caps/budget_shares.hpp"
#include "adapters/http/caps/connection_policy.hpp"
#include "adapters/http/caps/peer_strikes.hpp"
#include "adapters/http/server.hpp"

namespace tavrel::adapters::http {

// The client connection preface every HTTP/2 connection starts with.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What a connection shares with the server that accepted it. The pointers stay valid for as long as `owner` (the
// server's state) lives, which the connection holds: a stream's hold of the body budget may outlive run() when
// the connection is torn down with its loop.
struct Http2Shared {
  std::shared_ptr<Service> service;
  ServerOptions options;
  std::atomic<std::size_t>* in_flight = nullptr;  // requests being read, handled or answered (streams excluded)
  BudgetShares* body_budget = nullptr;            // options.body_budget, with HTTP/1.1's bodies
  const std::atomic<bool>* stopping = nullptr;    // the server is stopping: GOAWAY at once
  std::atomic<std::size_t>* handlers = nullptr;   // stream handlers started and not ended, counted against
                                                  // options.http2_handlers
  PeerStrikes* strikes = nullptr;                 // peers closed for too many resets
  std::shared_ptr<const void> owner;             // keeps what the pointers point into
  // The connection's seat among the capped connections and the policy that keeps it (both outlive run()): told
  // when a stream's request is in while no other is under way (busy), and once the last stream has closed again
  // (idle), and shown each request's head (a request a proxy relayed may recast the connection; with no room for it
  // then, the request is refused with 503 and the connection ended). None: the connection holds no seat.
  ConnectionPolicy* policy = nullptr;
  ConnectionPolicy::Seat* seat = nullptr;
};

class Http2Connection {
 public:
  // `peer`: the remote address as text, and `peer_uid`: the owner of the peer's socket, copied into every request.
  Http2Connection(boost::asio::ip::tcp::socket socket, Http2Shared shared, std::string peer,
                  std::function<std::optional<std::uint32_t>()> peer_uid = {});
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves the connection until it ends; `received` holds the bytes already read from it (the preface at least).
  // A peer with strikes (Http2Shared::strikes) waits its delay first, nothing of the connection read meanwhile.
  // Run it on a strand of its own: every stream's handler runs there too. When it returns, the socket is closed
  // and every task it started (handlers, event-stream pumps) has ended.
  boost::asio::awaitable<void> run(std::string received);

  // Graceful stop, on the connection's strand: GOAWAY; streams already opened are still answered, new ones are
  // refused, and the connection closes once no stream is left (an open event stream keeps it until the process
  // ends, as over HTTP/1.1).
  void shutdown();
  // Closes the connection at once, on its strand (a quiet connection that gives its seat up): nothing more is
  // read or written, and run() ends.
  void drop();
  // Closes a connection that gave its seat up, on its strand: at once (drop) while no stream's request is under
  // way, else as shutdown does, its streams still answered.
  void close_shed();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::adapters::http
