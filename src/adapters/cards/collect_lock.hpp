#pragma once
// The collection lock: an exclusive lock (flock) of a lock file in the data folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "app/cards/ports.hpp"

namespace tavrel::adapters::cards {

// The exclusive lock of the lock file, held while the handle is open.
class CollectLock {
 public:
  // Opens (creating, never following a link) and locks without waiting; none when the file cannot be opened
  // (logged) or another holder has it (logged).
  static std::optional<CollectLock> take(const std::filesystem::path& path);
  CollectLock(CollectLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CollectLock& operator=(CollectLock&&) = delete;
  ~CollectLock();

 private:
  explicit CollectLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The port over one lock file.
class FileCollectLocks final : public app::cards::CollectLocks {
 public:
  explicit FileCollectLocks(std::filesystem::path path) : path_(std::move(path)) {}
  std::unique_ptr<Held> take() override;

 private:
  std::filesystem::path path_;
};

}  // namespace tavrel::adapters::cards
