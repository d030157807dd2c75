#include "app/chat/send_commit.hpp"

namespace tavrel::app {

bool SendCommit::begin() {
  std::lock_guard lk(mu_);
  if (called_off_) return false;
  begun_ = true;
  return true;
}

bool SendCommit::call_off(const std::function<void()>& stop) {
  std::lock_guard lk(mu_);
  if (begun_) return false;
  called_off_ = true;
  stop();
  return true;
}

bool SendCommit::called_off() const {
  std::lock_guard lk(mu_);
  return called_off_;
}

Error send_called_off() { return Error::unavailable("보낸 쪽이 떠나 보내기를 그만두었다"); }

}  // namespace tavrel::app
