#pragma once
// Bodies of uploaded files, addressed by stored name. A stored name must be a bare file name;
// no operation reaches a file outside the store.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/core/result.hpp"

namespace tavrel::app {

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Writes the body (bytes), replacing an earlier one; an invalid name fails with "잘못된 저장 이름".
  virtual boost::asio::awaitable<Result<void>> put(std::string stored_name, std::string body) = 0;
  // The body (bytes); none for a missing file or an invalid name.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> read(std::string stored_name) = 0;
  // The full path of the stored file, or none (missing, invalid name, failed check). Never fails.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> exists(std::string stored_name) = 0;
  // Removes the file; missing files and invalid names are ignored. Never fails.
  virtual boost::asio::awaitable<void> remove(std::string stored_name) = 0;
};

}  // namespace tavrel::app
