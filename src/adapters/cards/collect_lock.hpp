#pragma once
// The collection lock: an exclusive lock (flock) of a lock file in the data folder.
#include <filesystem>
#include <memory>
#include <utility>

#include "app/cards/ports.hpp"

namespace tavrel::adapters::cards {

// The port over one lock file.
class FileCollectLocks final : public app::cards::CollectLocks {
 public:
  explicit FileCollectLocks(std::filesystem::path path) : path_(std::move(path)) {}
  // Opens the file (creating it, never following a link) and locks it without waiting; the lock is held while the
  // handle lives. None when the file cannot be opened (logged) or another holder has it (logged).
  std::unique_ptr<Held> take() override;

 private:
  std::filesystem::path path_;
};

}  // namespace tavrel::adapters::cards
