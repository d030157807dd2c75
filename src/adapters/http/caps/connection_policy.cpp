#include "adapters/http/caps/connection_policy.hpp"

#include <algorithm>
#include <utility>

#include <sys/resource.h>

#include "support/core/log.hpp"

namespace tavrel::adapters::http {

namespace {

// Its lines are the server's, under the target a log filter names them by.
constexpr std::string_view kTarget = "tavrel_server::adapters::http::server";

ConnectionSeats::Limits limits_of(const ConnectionPolicy::Options& options) {
  auto limits = options.limits;
  if (!options.owner_uid) limits.owner_room = 0;
  return limits;
}

}  // namespace

std::size_t connection_limit_for(std::size_t open_files) {
  const std::size_t reserve = std::max(kDescriptorReserve, open_files / 10);
  return open_files > reserve ? open_files - reserve : 1;
}

std::size_t connection_cap(std::size_t max_connections, std::size_t shed_room) {
  if (max_connections > 0) return max_connections;
  rlimit limit{};
  std::size_t open_files = 1024;
  constexpr rlim_t kCeiling = 1 << 20;  // an unlimited or huge limit still gives a finite cap
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    open_files = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, kCeiling));
  }
  const std::size_t cap = connection_limit_for(open_files);
  return cap > 2 * shed_room ? cap - shed_room : std::max<std::size_t>(1, cap / 2);
}

ConnectionPolicy::ConnectionPolicy(Options options, Hooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), seats_(limits_of(options_)) {}

ConnectionPolicy::Seat ConnectionPolicy::admit(const Arrival& arrival, const std::string& peer) {
  const std::uint64_t id = ++last_seat_;
  if (take_seat(id, arrival.caller, Taking::arrival)) {
    return {id, arrival.caller.loopback ? arrival.caller.key : std::string()};
  }
  // At most one line a second while connections are turned away.
  const auto now = std::chrono::steady_clock::now();
  if (now - refusal_logged_ >= std::chrono::seconds(1)) {
    refusal_logged_ = now;
    log::warn(kTarget, "연결이 너무 많아 새 연결을 닫았다", {{"peer", peer}});
  }
  return {};
}

void ConnectionPolicy::hold(const Seat& seat, std::shared_ptr<Holder> holder) {
  if (seat.id == 0) return;
  bool given_up = false;
  {
    std::lock_guard lock(mutex_);
    holders_[seat.id] = holder;
    given_up = seats_.closing(seat.id);
  }
  if (given_up) close(std::move(holder));
}

bool ConnectionPolicy::idle(const Seat& seat) {
  if (seat.id == 0) return true;
  std::lock_guard lock(mutex_);
  return seats_.idle(seat.id);
}

bool ConnectionPolicy::busy(const Seat& seat) {
  if (seat.id == 0) return true;
  std::lock_guard lock(mutex_);
  return seats_.busy(seat.id);
}

bool ConnectionPolicy::request(Seat& seat, const Headers& headers) {
  if (seat.local_caller.empty() || !relayed_by_proxy(headers)) return true;
  const std::string key = "relayed by " + std::exchange(seat.local_caller, {});
  if (seat.id == 0) return true;
  return take_seat(seat.id, {key, false, false}, Taking::recast);
}

void ConnectionPolicy::left(const Seat& seat) {
  if (seat.id == 0) return;
  std::lock_guard lock(mutex_);
  seats_.left(seat.id);
  holders_.erase(seat.id);
}

bool ConnectionPolicy::take_seat(std::uint64_t id, const ConnectionSeats::Caller& caller, Taking taking) {
  ConnectionSeats::Admission admission;
  std::shared_ptr<Holder> shed;
  {
    std::lock_guard lock(mutex_);
    admission = taking == Taking::arrival ? seats_.admit(id, caller) : seats_.recast(id, caller);
    // A seat given up before its connection holds it (between the accept and the connection's start) stays
    // closing: that connection is closed once it holds it (hold).
    if (admission.shed) {
      if (auto it = holders_.find(*admission.shed); it != holders_.end()) shed = it->second;
    }
  }
  if (shed) close(std::move(shed));
  return admission.admitted;
}

void ConnectionPolicy::close(std::shared_ptr<Holder> shed) const {
  auto close = [shed = std::move(shed)] { shed->close_shed(); };
  if (hooks_.hold_shed_close) {
    hooks_.hold_shed_close(std::move(close));
  } else {
    close();
  }
}

}  // namespace tavrel::adapters::http
