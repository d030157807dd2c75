#pragma once
// The HTTP server: accepts connections and serves each with one coroutine that reads requests top to bottom and
// hands them to a Service. A connection that opens with the HTTP/2 preface is served as HTTP/2 instead
// (http2_server.hpp), through the same Service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "adapters/http/caps/budget_shares.hpp"
#include "adapters/http/caps/connection_policy.hpp"
#include "adapters/http/layers.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/peers/caller.hpp"

namespace tavrel::adapters::http {

// What a server serves: the router with its layers, or anything else that answers a request.
class Service {
 public:
  virtual ~Service() = default;
  // Never throws on ordinary input; an exception is answered 500 by the server.
  virtual boost::asio::awaitable<Response> serve(Request& request) = 0;
  // Looked at once a request's head is in, when a body is to follow, before any of it is read: an answer refuses
  // the request as it stands, its body unread (HTTP/1.1: the connection is closed after it; HTTP/2: the stream
  // is reset). The head has no body and no peer-independent extras; none lets the request go on.
  virtual std::optional<Response> refuse_head(const Request& head) {
    (void)head;
    return std::nullopt;
  }
  // Looked at next, when refuse_head let the request go: false serves it without its body, none of which is
  // read or counted in the body budget (HTTP/1.1: the connection is closed after the answer; HTTP/2: the rest of
  // the stream is reset once the answer is out). For requests whose answer never depends on a body.
  virtual bool takes_body(const Request& head) {
    (void)head;
    return true;
  }
  // Looked at before a body takes room in the body budget: whom its room is counted for (BudgetShares). The
  // default counts every body for one caller nobody named, with one share and none of the owner's room: a service
  // that serves the owner says so (BodyCaller::the_owner).
  virtual BodyCaller body_caller(const Request& head) {
    (void)head;
    return {};
  }
};

// The default body budget: 256 MiB, about ten bodies of the largest size at once.
inline constexpr std::size_t kBodyBudget = 256 * 1024 * 1024;
inline constexpr std::size_t kHttp2Handlers = 1024;
inline constexpr std::size_t kHttp2ResetBurst = 200;
inline constexpr std::size_t kHttp2ResetRate = 20;
inline constexpr std::size_t kConnectionsPerPeer = 1024;
inline constexpr std::size_t kLoopbackRoom = 64;
inline constexpr std::size_t kOwnerRoom = 64;
inline constexpr std::size_t kShedRoom = 64;

struct ServerOptions {
  // To read a request's head, counted from the end of the previous answer (so also the keep-alive idle time).
  // HTTP/2: how long a connection may stay without a stream before it is closed with GOAWAY.
  std::chrono::milliseconds header_timeout{60'000};
  // To read a request's body once its head is in (HTTP/2: past it the stream is reset). HTTP/1.1: a body that
  // stops arriving for the header time is cut sooner; on both a body below the rate floor (below) is cut sooner.
  std::chrono::milliseconds body_timeout{300'000};
  // To write an answer, or one chunk of a streamed answer. HTTP/2: also how long a stream's answer may wait for
  // the client's flow-control window before the stream is reset.
  std::chrono::milliseconds write_timeout{300'000};
  // Bodies longer than this are not read; the request reaches the service marked `body_over_limit`, and the
  // connection is closed after the answer (HTTP/2: the stream is reset once its answer is out).
  std::size_t body_limit = kBodyLimit;
  std::size_t header_limit = 64 * 1024;
  // Bytes of request bodies being read or held, across all connections, HTTP/1.1 and HTTP/2. A body is counted
  // before it is read (its whole length when known, else as it grows); on HTTP/1.1 one that finds no room within
  // `body_budget_wait` is answered 503 and its connection closed. On HTTP/2 a stream's body holds its announced
  // length, else what it has plus one stream window (1 MiB), and the stream's flow-control window is given back
  // only within that room; a stream that finds no room is answered 503 at once and reset.
  std::size_t body_budget = kBodyBudget;
  std::chrono::milliseconds body_budget_wait{2000};
  // A body must bring at least `body_rate_floor` bytes in every `body_rate_window` from its head on (counted in
  // windows one after another; a window that met the floor lets the body go on into the next window), else it is
  // cut: HTTP/1.1 closes the connection, HTTP/2 resets the stream (CANCEL). A body that trickles gives its room in
  // the budget back long before the body time.
  std::size_t body_rate_floor = 10 * 1024;
  std::chrono::milliseconds body_rate_window{10'000};
  // HTTP/2: handlers started and not yet ended, on all connections together (one connection may have at most its
  // stream limit of them). A reset stream's handler counts until it has ended; a stream whose request came in
  // while the count is full is refused (REFUSED_STREAM, which a client may retry) without being served.
  std::size_t http2_handlers = kHttp2Handlers;
  // HTTP/2: the stream resets a connection may send, `http2_reset_burst` at once and `http2_reset_rate` more per
  // second after that. A connection past its allowance is closed (GOAWAY, ENHANCE_YOUR_CALM), and its peer's next
  // HTTP/2 connections wait before they are served (PeerStrikes).
  std::size_t http2_reset_burst = kHttp2ResetBurst;
  std::size_t http2_reset_rate = kHttp2ResetRate;
  // Connections served at once; 0: the process's open-file limit less what the rest of the hub needs of it
  // (connection_limit_for), less `shed_room`. Callers are told apart by peer address, and on loopback also by the
  // user that owns the peer's socket (asked of the kernel at accept). One caller may hold at most
  // `connections_per_peer`; a caller that is not loopback all but `loopback_room`, so that callers at this machine
  // can still connect; anyone but the owner all but `owner_room`, so that the owner always can. A connection is idle
  // while it waits for a request (before its first one and between requests); one with a request under way, an
  // event stream, a terminal or fleet socket or another upgraded connection never is. A new connection past a cap
  // takes the place of an idle one: at a caller's own cap one of that caller's, else one of the caller holding the
  // most connections (never one of the owner's for anyone else), the one idle longest first; when there is none it
  // is closed at once. It is served at once: the one that gave its place up is counted as closing until its socket
  // is closed, and while `shed_room` connections are closing, none more is shed (new ones past a cap are closed).
  // One that was picked just as a request came in closes once that request has been answered.
  std::size_t max_connections = 0;
  std::size_t connections_per_peer = kConnectionsPerPeer;
  std::size_t loopback_room = kLoopbackRoom;
  std::size_t owner_room = kOwnerRoom;
  std::size_t shed_room = kShedRoom;
  // The hub's own user, when a loopback connection of that user is the owner (a hub without a token); none: the
  // owner is not known at accept, and no seats are kept for it.
  std::optional<std::uint32_t> owner_uid;
  // The start found that the owner lookup names nobody on this machine (no socket diagnostics): with `owner_uid`
  // set, a loopback connection then refused as no owner's is logged (a WARN at most once a minute).
  bool owner_lookup_fails = false;
};

// Tests: hooks into the server's work, never set by the hub itself: those of its connection policy (the shed
// connections' closes), of the owner lookup at accept (Callers), and of the event streams' head writes.
struct ServerHooks : ConnectionPolicy::Hooks, Callers::Hooks {
  // Called on the connection's loop just before an event stream's head is written: an error it returns is that
  // write's failure, as when the caller reset its connection between its request and the answer.
  std::function<boost::system::error_code()> stream_head;
};

class HttpServer {
 public:
  // Serves on a listening acceptor, which the server then owns. Each accepted connection lives on one of
  // `connection_loops` (taken in turn), or on a strand of the acceptor's loop when none is given. Connection loops
  // must each be run by one thread: a connection uses its loop's executor as it is, with no strand, so its reads,
  // handlers and writes stay on that thread. Its handlers, and the tasks they start on their own executor, run
  // there.
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<Service> service, ServerOptions options = {},
             std::vector<boost::asio::any_io_executor> connection_loops = {}, ServerHooks hooks = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts connections until stop; spawn it once.
  boost::asio::awaitable<void> run();

  // Graceful stop: accepts no more connections, closes idle keep-alive connections and those whose request's body
  // is still coming (none of such a request has been served), lets requests in flight finish (their connections
  // close after the answer) and returns when none is left or `limit` has passed.
  // Open event streams are ended at once (the client sees the stream's end), never waited for: one whose client
  // does not take what it is writing and its end within a quarter of a second is cut where it stands.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds limit);

  // Requests being read, handled or answered now (event streams excluded).
  std::size_t requests_in_flight() const;
  // Event streams being written now.
  std::size_t open_event_streams() const;
  // Connections still open, event streams included.
  std::size_t open_connections() const;

 private:
  friend struct ConnectionRunner;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::adapters::http
