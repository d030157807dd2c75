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

class HeldLock final : public app::cards::CollectLocks::Held {
 public:
  explicit HeldLock(CollectLock lock) : lock_(std::move(lock)) {}

 private:
  CollectLock lock_;
};

}  // namespace

std::optional<CollectLock> CollectLock::take(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::warn(kTarget, "카드 수집 잠금 파일을 열지 못했다", {{"path", path.string()}, {"error", std::strerror(errno)}});
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) log::info(kTarget, "다른 수집이 잠금을 쥐고 있다", {{"path", path.string()}});
    else log::warn(kTarget, "카드 수집 잠금 파일을 열지 못했다", {{"path", path.string()}, {"error", std::strerror(err)}});
    return std::nullopt;
  }
  return CollectLock(fd);
}

CollectLock::~CollectLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<app::cards::CollectLocks::Held> FileCollectLocks::take() {
  auto lock = CollectLock::take(path_);
  if (!lock) return nullptr;
  return std::make_unique<HeldLock>(std::move(*lock));
}

}  // namespace tavrel::adapters::cards
