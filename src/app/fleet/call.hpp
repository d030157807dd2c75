#pragma once
// The fleet call: the operator or a grant holder runs one verb on a node picked by a selector (or on every
// matching node), waiting for a live match, de-duplicated by request id, respecting claims for interactive
// commands. Each delivery runs in a task of its own, so a started delivery finishes, is audited and is
// remembered for its request id even when the caller goes away.
//
// CallService::call goes through named steps: check the input (and complete the want from the args), authorize a
// grant holder, replay a known request id, then one fan-out or single passes until a node answers or the wait
// ends, then the final refusal.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/fleet/ports.hpp"
#include "app/fleet/reply.hpp"
#include "domain/fleet/access.hpp"
#include "domain/fleet/select.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::app::fleet {

using domain::fleet::Want;

struct Call {
  domain::fleet_access::Verb verb = domain::fleet_access::Verb::read;
  json::Value args;             // sent to the node; null when not given
  std::uint64_t wait_s = 30;    // how long to wait for a matching live node
  std::uint64_t timeout_s = 90;  // how long to wait for each node's answer
  bool all = false;             // call every matching node
  std::optional<std::string> request_id;  // the caller's id of this request, for de-duplication
  Want want;
  bool operator==(const Call&) const = default;
};

// The call's first step: the 400 reply of a node name over 64 or a request id over 128 characters; else none, with
// an empty request id dropped and the call's cluster (of an invoke) and endpoint completed from its args.
std::optional<Reply> check_call_input(Call& call);

// The longest answer wait that counts, in seconds.
inline constexpr std::uint64_t max_timeout_s = 600;

// timeout_s as it is used: 0 counts as 1, more than 600 as 600.
std::uint64_t answer_timeout_s(const Call& call);

// The ending of the lost-line and no-answer texts of a single-node call: a warning that repeating the
// call without a request id (absent or empty) may run it twice; empty when the call has one.
std::string_view retry_hint(const Call& call);

// 502: the node's line closed while the hub waited for the answer.
std::string dropped_text(std::string_view node, std::string_view hint);
// 504: no answer within the answer time (in whole seconds).
std::string late_text(std::string_view node, std::uint64_t timeout_s, std::string_view hint);

// Who calls, as the route's gate and headers found it.
struct Caller {
  std::optional<domain::fleet_access::Grant> grant;  // none: the operator
  std::string who;                                   // the operator's x-fleet-who ("?" when none)
  std::optional<std::string> session;                // x-fleet-session
  // Records a grant holder's refused request (the denial line); may be empty.
  std::function<void(std::string_view why)> record_denial;
};

class CallService {
 public:
  explicit CallService(FleetPorts ports) : ports_(std::move(ports)) {}

  // The whole call, to its reply; `caller` is read while the call runs.
  boost::asio::awaitable<Reply> call(Call call, const Caller& caller) const;

  // The request record of a call with a request id: none for a new one (entered as running), a stored reply, or
  // 409 while the first still runs. Done records older than 24 h are dropped on the way.
  std::optional<Reply> replay(const std::string& key) const;

 private:
  FleetPorts ports_;
};

}  // namespace tavrel::app::fleet
