#pragma once
// One hub per data folder: an exclusive lock on a file in the folder, held from start to exit. A second hub on
// the same folder would take the first one's live answers for ones cut by a restart and answer them again.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/core/result.hpp"

namespace tavrel::bootstrap {

// The lock file in the data folder; it holds the pid of the hub that has it.
inline constexpr std::string_view kLockFile = "hub.lock";

class DataFolderLock {
 public:
  // Creates the folder when missing and takes the lock without waiting. Held by another process: an error that
  // names the folder and that process's pid.
  static Result<DataFolderLock> acquire(const std::filesystem::path& folder);

  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  DataFolderLock(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The text of a start refused because another hub holds the folder.
std::string folder_in_use_text(const std::filesystem::path& folder, std::string_view holder);

}  // namespace tavrel::bootstrap
