#pragma once
// BlobStore over one folder: each body is the file of its stored name directly inside the folder. Incoming files
// wait in its subfolder ".incoming" (no stored name starts with a dot), on the same file system; the notes of
// bodies waiting for their record are empty files of their stored names in ".unsettled".
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/ports/blob_store.hpp"

namespace tavrel::adapters {

namespace fs_blobs {

// True when the name is a bare file name: not empty, not "." or "..", without "/", "\" or NUL.
bool valid_name(std::string_view name);

inline constexpr std::string_view invalid_name_text = "잘못된 저장 이름";
inline constexpr std::string_view incoming_folder = ".incoming";
inline constexpr std::string_view unsettled_folder = ".unsettled";

}  // namespace fs_blobs

class FsBlobs final : public app::BlobStore {
 public:
  // Creates the folder with its missing parents; the store keeps its absolute path. Incoming files left over by
  // an earlier run (one that ended without cleaning up) are removed.
  static Result<std::shared_ptr<FsBlobs>> open(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }

  // BlobStore
  boost::asio::awaitable<Result<void>> put(std::string stored_name, std::string body) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> read(std::string stored_name) override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> exists(std::string stored_name) override;
  boost::asio::awaitable<void> remove(std::string stored_name) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> names() override;
  boost::asio::awaitable<void> settle(std::string stored_name) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> unsettled() override;
  boost::asio::awaitable<Result<app::IncomingFile>> incoming() override;
  boost::asio::awaitable<Result<void>> adopt(std::string stored_name, app::IncomingFile file) override;

 private:
  explicit FsBlobs(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The file of a stored name, or none when the name could leave the folder.
  std::optional<std::filesystem::path> file_of(std::string_view stored_name) const;

  std::filesystem::path folder_;
};

}  // namespace tavrel::adapters
