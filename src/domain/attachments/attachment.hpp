#pragma once
// Metadata of one uploaded file; the body lives in the blob store under stored_name.
#include <cstdint>
#include <string>

namespace tavrel::domain {

struct Attachment {
  std::string id;  // UUID v7 text; ordering by id orders by upload
  std::string file_name;
  std::string stored_name;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  bool operator==(const Attachment&) const = default;
};

}  // namespace tavrel::domain
