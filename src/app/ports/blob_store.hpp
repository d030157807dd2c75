#pragma once
// Bodies of uploaded files, addressed by stored name. A stored name must be a bare file name;
// no operation reaches a file outside the store.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/core/result.hpp"

namespace tavrel::app {

// A file that a body is written into before it joins the store (a download saves straight into it). It lies on
// the store's own file system, so that BlobStore::adopt takes it in by rename. The file is removed when the
// handle goes without having been taken in: every failure path and an abandoned request clean up by themselves.
class IncomingFile {
 public:
  IncomingFile() = default;
  explicit IncomingFile(std::filesystem::path path) : path_(std::move(path)) {}
  IncomingFile(IncomingFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  IncomingFile& operator=(IncomingFile&& other) noexcept {
    if (this != &other) {
      discard();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile() { discard(); }

  // Empty once released or moved from.
  const std::filesystem::path& path() const { return path_; }
  // Gives up the removal: the file is now the caller's (the store's, once it has renamed it).
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  void discard() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);  // already gone or not removable: nothing more to do
    path_.clear();
  }

  std::filesystem::path path_;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Writes the body (bytes), replacing an earlier one; an invalid name fails with "잘못된 저장 이름".
  virtual boost::asio::awaitable<Result<void>> put(std::string stored_name, std::string body) = 0;
  // The body (bytes); none for a missing file or an invalid name.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> read(std::string stored_name) = 0;
  // The full path of the stored file, or none (missing, invalid name, failed check). Never fails.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> exists(std::string stored_name) = 0;
  // A new empty incoming file (owner-only) for a body that arrives by other means; fill it, then adopt() it.
  virtual boost::asio::awaitable<Result<IncomingFile>> incoming() = 0;
  // Makes a filled incoming file of this store the body of the name, replacing an earlier one, without copying
  // its bytes. The file is gone afterwards either way. An invalid name fails with "잘못된 저장 이름".
  virtual boost::asio::awaitable<Result<void>> adopt(std::string stored_name, IncomingFile file) = 0;
  // Removes the file (and its note, see below); missing files and invalid names are ignored. Never fails.
  virtual boost::asio::awaitable<void> remove(std::string stored_name) = 0;
  // A body that put() or adopt() stores is noted as waiting for its record, across restarts, until settle() or
  // remove() of its name. Only a noted body can be one a crash left without its record: any other may be named
  // by records this hub's store does not hold (the folder once paired with another store). Never fails.
  virtual boost::asio::awaitable<void> settle(std::string stored_name) = 0;
  // The stored names still noted, in no order.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> unsettled() = 0;
  // The stored names of the bodies there are, in no order (incoming files are none of them).
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> names() = 0;
};

}  // namespace tavrel::app
