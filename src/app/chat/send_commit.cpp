#include "app/chat/send_commit.hpp"

#include <utility>

#include "support/core/log.hpp"

namespace tavrel::app {
namespace {
constexpr std::string_view kTarget = "tavrel_server::app::send_request";

// Which way a caller's send went, for whoever follows sends whose callers leave (debug): by the client's own id
// when it gave one.
void log_fate(std::string_view what, const std::optional<std::string>& client_id) {
  if (client_id) {
    log::debug(kTarget, what, {{"client_id", *client_id}});
  } else {
    log::debug(kTarget, what);
  }
}
}  // namespace

bool SendCommit::begin() {
  {
    std::lock_guard lk(mu_);
    if (called_off_) return false;
    if (std::exchange(begun_, true)) return true;
  }
  if (of_caller_) log_fate("보내기가 첫 쓰기를 시작했다 — 이제 허브가 끝낸다", caller_id_);
  return true;
}

bool SendCommit::call_off(const std::function<void()>& stop) {
  {
    std::lock_guard lk(mu_);
    if (begun_) return false;
    called_off_ = true;
    stop();
  }
  if (of_caller_) log_fate("보낸 쪽이 첫 쓰기 전에 떠나 보내기를 그만두었다", caller_id_);
  return true;
}

bool SendCommit::called_off() const {
  std::lock_guard lk(mu_);
  return called_off_;
}

Error send_called_off() { return Error::unavailable("보낸 쪽이 떠나 보내기를 그만두었다"); }

}  // namespace tavrel::app
