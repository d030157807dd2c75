#pragma once
// POST /api/fleet/call: the operator or a grant holder runs one verb on a node picked by a selector (or on every
// matching node), waiting for a live match, de-duplicated by request id, respecting claims for interactive
// commands. Each delivery runs in a task of its own, so a started delivery finishes, is audited and is
// remembered for its request id even when the caller goes away.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "domain/fleet/access.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_fleet::call {

// A reply of the call route: 200 with an object, or an error status with its text.
struct Reply {
  unsigned status = 200;
  json::Value body;  // for 200
  std::string text;  // otherwise
  static Reply ok(json::Value body) { return Reply{200, std::move(body), {}}; }
  static Reply error(unsigned status, std::string text) { return Reply{status, {}, std::move(text)}; }
};

// The state of one call once its duplicate check passed. Dropped unfinished (the caller went away between
// passes, or the delivery task failed), it removes its request record and writes a "pending" line with why
// "호출자가 끊음".
class CallContext {
 public:
  CallContext(const http_api::ApiState& state, std::string who, std::optional<std::string> request_key,
              json::Value what, domain::fleet_access::Verb verb);
  CallContext(CallContext&& other) noexcept;
  CallContext& operator=(CallContext&&) = delete;
  CallContext(const CallContext&) = delete;
  ~CallContext();

  // The call's audit line for `node` with `status` (and the answer's "ok" and "rtt_ms" when there is one).
  json::Value audit_record(std::string_view node, std::string_view status, const json::Value* answer) const;
  // The audit line appended, then published as a "call" event.
  void record_call(std::string_view node, std::string_view status, const json::Value* answer) const;
  // Completes the request record with the reply; the reply unchanged.
  Reply finish(Reply reply);

 private:
  void abandon();

  std::shared_ptr<fleet::FleetHub> hub_;
  std::shared_ptr<fleet::AuditLog> audit_;
  std::shared_ptr<const Clock> clock_;
  std::string who_;
  std::optional<std::string> request_key_;
  json::Value what_;
  domain::fleet_access::Verb verb_;
  bool finished_ = false;
  bool live_ = true;  // false once moved from
};

// The request record of a call with a request id: new (entered as running), a stored reply, or 409 while the
// first still runs. Done records older than 24 h are dropped on the way.
std::optional<Reply> request_id_cache(fleet::FleetHub& hub, const Clock& clock, const std::string& key);

// x-fleet-session: visible ASCII, trimmed, not empty, cut to 80 characters.
std::optional<std::string> session_header(const http::Headers& headers);
// x-fleet-who: visible ASCII, cut to 40 characters, not trimmed; "?" when missing or unreadable.
std::string who_header(const http::Headers& headers);

boost::asio::awaitable<http::Response> post_call(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);

}  // namespace tavrel::adapters::http_fleet::call
