#pragma once
// Claims: a session takes a node for itself (or releases it) for a while, waiting in the node's turn queue while
// another session holds it, or taking it over by force. Each take and release is audited and published.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/fleet/ports.hpp"
#include "app/fleet/reply.hpp"

namespace tavrel::app::fleet {

struct ClaimReq {
  std::string node;
  std::optional<std::string> session;  // none: the session header counts
  std::optional<std::uint64_t> ttl_s;  // how long a take lasts; the service picks when none
  std::uint64_t wait_s = 0;            // how long a busy request waits
  bool release = false;                // release instead of take
  bool force = false;                  // regardless of another session's claim and the turn queue
  bool operator==(const ClaimReq&) const = default;
};

// The live claims as of `at_ms`, by node.
struct LiveClaims {
  std::int64_t at_ms = 0;
  std::vector<std::pair<std::string, domain::fleet::Claim>> claims;
};

class ClaimService {
 public:
  explicit ClaimService(FleetPorts ports) : ports_(std::move(ports)) {}

  // Takes or releases `req.node` for `session` (the request's or the header's); `who` goes into the claim and the
  // audit line. 200 {claim, node, released, session}; 404 for a node never seen; 423 once the wait is over while
  // another session holds the node or comes first in its turn queue.
  boost::asio::awaitable<Reply> claim(ClaimReq req, std::string session, std::string who) const;
  // Drops the claims that have run out and gives the others.
  LiveClaims live_claims() const;

 private:
  FleetPorts ports_;
};

}  // namespace tavrel::app::fleet
