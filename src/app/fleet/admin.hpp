#pragma once
// Fleet administration: enrolment and the fabric of enrolled nodes, removal of nodes, grants, labels, hub-held
// taints (cordon, drain), the node detail and the desired state the reconcile loop applies. Every change is made
// on disk together with its one act line in the fleet audit log (a failed save or line puts the tables back), and
// then published as a fleet event named by the act.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/fleet/ports.hpp"
#include "domain/fleet/access.hpp"
#include "domain/fleet/desired.hpp"
#include "domain/fleet/node.hpp"
#include "domain/fleet/state.hpp"
#include "support/core/result.hpp"

namespace tavrel::app::fleet {

// The longest a drain waits for running calls, in seconds.
inline constexpr std::uint64_t kMaxDrainWaitS = 90;

struct EnrollReq {
  std::string node;
  std::string os;  // empty: "unknown"
  bool operator==(const EnrollReq&) const = default;
};

struct GrantReq {
  std::string subject;
  domain::fleet_access::Privilege privilege = domain::fleet_access::Privilege::view;
  std::vector<std::string> nodes;  // "*" covers every node
  bool operator==(const GrantReq&) const = default;
};

struct LabelReq {
  std::string node;
  std::string key;
  std::optional<std::string> value;  // none removes the label
  bool operator==(const LabelReq&) const = default;
};

struct DrainReq {
  std::string node;
  std::optional<std::uint64_t> wait_s;  // how long to wait for running calls
  bool operator==(const DrainReq&) const = default;
};

struct Enrolled {
  std::string node;
  bool rotated = false;  // the node had a credential, now replaced
  std::string token;     // "<node>.<key>", shown once
};

struct FabricNode {
  std::string node;
  std::int64_t joined_ms = 0;
  std::string os;
  bool up = false;  // a fresh beat and no "unreachable" taint
};

struct Granted {
  domain::fleet_access::Grant grant;
  std::string token;  // shown once; only its hash is kept
};

struct Labelled {
  std::string node;
  std::map<std::string, std::string> labels;  // all of the node's labels after the change
};

struct Drained {
  std::string node;
  std::vector<std::string> held;
  std::uint32_t inflight = 0;  // the calls still running when the wait ended
};

// Everything the hub knows of one node, as of `at_ms`.
struct NodeDetail {
  std::string node;
  std::int64_t at_ms = 0;
  std::optional<domain::fleet::LiveNode> live;
  std::vector<domain::fleet::NodeCondition> conditions;  // none without a live record
  std::optional<domain::fleet::DesiredAttrs> desired;
  std::vector<domain::fleet::DriftEntry> drift;  // against the live record's attributes
  std::optional<domain::fleet::FabricEntry> fabric;
  std::vector<std::string> held;
  std::map<std::string, std::string> labels;
};

struct DesiredEntry {
  std::string node;
  domain::fleet::DesiredAttrs attrs;
  std::vector<domain::fleet::DriftEntry> drift;
};

class AdminService {
 public:
  explicit AdminService(AdminPorts ports) : ports_(std::move(ports)) {}

  // Every change of the persisted state below is one change through the state port (AdminStatePort::change):
  // checked and made within a save turn, written off the loop once the lock is let go, and undone when the write
  // fails; only a saved change is audited (within its turn), published and answered.

  // A device credential for the node (a new one replaces the old, whose line ends). Refused: invalid for a bad
  // name or os word, conflict for a name `in_keys_file` lists, internal kKeyNotSaved.
  boost::asio::awaitable<Result<Enrolled>> enroll(EnrollReq req, std::function<bool(std::string_view)> in_keys_file) const;
  std::vector<FabricNode> fabric() const;
  // Withdraws an enrolled node's credential, marks it removed and takes it off the live tables. Refused:
  // not_found, internal kNotSaved.
  boost::asio::awaitable<Result<void>> decommission(std::string node) const;
  // Drops a known node without a line: its labels, holds, desired state, live records and claim. Refused:
  // not_found, conflict while it has a line, internal kNotSaved.
  boost::asio::awaitable<Result<void>> forget(std::string node) const;

  // Refused: invalid for a bad subject or node list, internal kNotSaved.
  boost::asio::awaitable<Result<Granted>> grant(GrantReq req) const;
  std::vector<domain::fleet_access::Grant> grants() const;
  // Refused: not_found for an unknown subject, internal kNotSaved.
  boost::asio::awaitable<Result<void>> revoke(std::string subject) const;

  // Sets or removes one label (kept for a node not seen yet, copied onto its live record). Refused:
  // invalid, internal kNotSaved.
  boost::asio::awaitable<Result<Labelled>> set_label(LabelReq req) const;
  // Sets or clears a hub-held taint, audited as "cordon". Refused: not_found, internal kNotSaved.
  boost::asio::awaitable<Result<std::vector<std::string>>> cordon(std::string node, std::string taint, bool on) const;
  // Holds "drain" on the node, then waits (at most kMaxDrainWaitS) for its running calls to end. Refused:
  // not_found, internal kNotSaved.
  boost::asio::awaitable<Result<Drained>> drain(DrainReq req) const;

  // Refused: not_found for a node the hub does not know.
  Result<NodeDetail> detail(const std::string& node) const;
  std::vector<DesiredEntry> desired() const;
  // Replaces the node's desired state whole (none removes it) and wakes the reconcile loop. Refused:
  // invalid, internal kNotSaved.
  boost::asio::awaitable<Result<void>> put_desired(std::string node,
                                                   std::optional<domain::fleet::DesiredAttrs> attrs) const;

 private:
  // The act line {node, ok: true, status: "answer", ts, verb: act, what}.
  json::Value act_line(std::string_view verb, std::string_view node, json::Value what) const;
  // Sets or clears the taint, kept only with the act line `line`.
  boost::asio::awaitable<Result<std::vector<std::string>>> hold(std::string node, std::string taint, bool on,
                                                                json::Value line) const;

  AdminPorts ports_;
};

}  // namespace tavrel::app::fleet
