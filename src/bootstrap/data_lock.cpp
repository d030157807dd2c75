#include "bootstrap/data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace tavrel::bootstrap {
namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

// The pid written in the lock file, as text; "?" when it cannot be read.
std::string holder_of(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "?";
  return text;
}

}  // namespace

std::string folder_in_use_text(const std::filesystem::path& folder, std::string_view holder) {
  return "데이터 폴더 " + folder.string() + " 는 이미 다른 허브(pid " + std::string(holder) + ")가 쓰고 있다";
}

Result<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::internal(folder.string() + ": " + ec.message()));
  const std::filesystem::path file = folder / kLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::internal(file.string() + ": " + system_text(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string holder = holder_of(fd);
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(Error::conflict(folder_in_use_text(folder, holder)));
    return fail(Error::internal(file.string() + ": " + system_text(err)));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the pid; only the text of a refused second start loses it.
  }
  return DataFolderLock(fd);
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavrel::bootstrap
