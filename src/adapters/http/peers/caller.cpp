#include "adapters/http/peers/caller.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "support/core/log.hpp"

namespace tavrel::adapters::http {

namespace {

// Its lines are the server's, under the target a log filter names them by.
constexpr std::string_view kTarget = "tavrel_server::adapters::http::server";

}  // namespace

Callers::Callers(Options options, Hooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}

Arrival Callers::caller_of(const boost::asio::ip::tcp::endpoint& remote,
                           const boost::asio::ip::tcp::socket& accepted) {
  Arrival arrival;
  auto& caller = arrival.caller;
  caller.key = remote.address().to_string();
  caller.loopback = is_loopback(remote.address());
  if (!caller.loopback) return arrival;
  if (hooks_.before_owner_check) hooks_.before_owner_check(remote);
  auto& uid = arrival.uid;
  uid = hooks_.owner_lookup ? hooks_.owner_lookup(accepted) : peer_uid_of(accepted);
  if (!uid && options_.owner_uid && options_.owner_lookup_fails) {
    const auto now = std::chrono::steady_clock::now();
    if (lookup_failure_logged_ == std::chrono::steady_clock::time_point{} ||
        now - lookup_failure_logged_ >= std::chrono::minutes(1)) {
      lookup_failure_logged_ = now;
      log::warn(kTarget, "소켓 진단이 답하지 않아 이 연결을 주인으로 알아보지 못하고 거절한다",
                {{"peer", caller.key}, {"setting", "TAVREL_TOKEN"}});
    }
  }
  // Appended bit by bit: g++ 12 inlines `"#" + std::to_string(...)` (a text put in front of a temporary string)
  // into a copy whose size it cannot bound and warns about it in optimised builds (-Wstringop-overflow, -Wrestrict),
  // a known false positive of that compiler.
  caller.key += '#';
  if (uid) {
    caller.key += std::to_string(*uid);
  } else {
    caller.key += '?';
  }
  caller.owner = uid && options_.owner_uid && *uid == *options_.owner_uid;
  return arrival;
}

}  // namespace tavrel::adapters::http
