#pragma once
// Who a connection just accepted is, told once at accept for HTTP/1.1 and HTTP/2 alike: its caller for the
// connection seats (ConnectionPolicy) — its peer address and, on loopback, the user that owns the peer's socket —
// whether that caller is the owner (the hub's own user at this machine), and that user, kept for the owner checks
// of its requests. The owner of a loopback peer is asked of the kernel (peer_uid_of) or a test's stand-in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "adapters/http/caps/connection_seats.hpp"
#include "adapters/http/peers/uid.hpp"

namespace tavrel::adapters::http {

// Who a connection just accepted is: its caller for the seats, and the user owning the peer's socket (loopback
// only), kept for the owner checks of its requests.
struct Arrival {
  ConnectionSeats::Caller caller;
  std::optional<std::uint32_t> uid;
};

class Callers {
 public:
  struct Options {
    // The hub's own user, when a loopback connection of that user is the owner; none: no connection is.
    std::optional<std::uint32_t> owner_uid;
    // The start found that the owner lookup names nobody on this machine: with `owner_uid` set, a loopback
    // connection then refused as no owner's is logged (a WARN at most once a minute).
    bool owner_lookup_fails = false;
  };
  // Tests: hooks into the owner lookup at accept, never set by the hub itself.
  struct Hooks {
    // Called on the accept strand with a loopback connection's peer just before its owner is looked up, and may
    // block: a test holds the lookup there until its client has closed.
    std::function<void(const boost::asio::ip::tcp::endpoint& peer)> before_owner_check;
    // Looks the owner of a loopback connection's peer up instead of the kernel (peer_uid_of).
    OwnerLookup owner_lookup;
  };

  explicit Callers(Options options, Hooks hooks = {});

  // Who the connection just accepted from `remote` is; on loopback the owner of the peer's socket is asked of the
  // kernel (or the hook) once, here. On the accept strand.
  Arrival caller_of(const boost::asio::ip::tcp::endpoint& remote, const boost::asio::ip::tcp::socket& accepted);

 private:
  Options options_;
  Hooks hooks_;
  std::chrono::steady_clock::time_point lookup_failure_logged_{};  // on the accept strand only
};

}  // namespace tavrel::adapters::http
