#include "adapters/cards/collect_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/core/log.hpp"

namespace tavrel::adapters::cards {

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::cards";

// The open lock file; closing it lets the lock go.
class HeldLockFile final : public app::cards::CollectLocks::Held {
 public:
  explicit HeldLockFile(int fd) : fd_(fd) {}
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;
  ~HeldLockFile() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<app::cards::CollectLocks::Held> FileCollectLocks::take() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::warn(kTarget, "카드 수집 잠금 파일을 열지 못했다", {{"path", path_.string()}, {"error", std::strerror(errno)}});
    return nullptr;
  }
  auto held = std::make_unique<HeldLockFile>(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) log::info(kTarget, "다른 수집이 잠금을 쥐고 있다", {{"path", path_.string()}});
    else log::warn(kTarget, "카드 수집 잠금 파일을 열지 못했다", {{"path", path_.string()}, {"error", std::strerror(err)}});
    return nullptr;
  }
  return held;
}

}  // namespace tavrel::adapters::cards
