#pragma once
// Key/value preferences with a revision per key and a history of checked overwrites.
// Keys and values are opaque texts; a key without a row counts as revision 0.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "support/core/result.hpp"

namespace tavrel::app {

struct PrefValue {
  std::string value;
  std::int64_t rev = 0;
  bool operator==(const PrefValue&) const = default;
};

// The outcome of a write with a revision check.
struct RevWritten {
  std::int64_t rev = 0;  // the revision the value was stored under
  bool operator==(const RevWritten&) const = default;
};
struct RevConflict {
  std::string value;     // the stored value; empty when the key has no row
  std::int64_t rev = 0;  // the stored revision; 0 when the key has no row
  bool operator==(const RevConflict&) const = default;
};
using RevWrite = std::variant<RevWritten, RevConflict>;

class PrefsStore {
 public:
  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;

  virtual ~PrefsStore() = default;

  virtual Op<std::optional<std::string>> get(std::string key) = 0;
  // Writes without a check: a new key gets revision 0, an existing key keeps its revision; no history.
  virtual Op<void> put(std::string key, std::string value) = 0;
  virtual Op<std::optional<PrefValue>> get_rev(std::string key) = 0;
  // Compare-and-set: when `expected` is absent or equals the stored revision, stores the value under
  // the stored revision + 1 together with one history row; otherwise a conflict with what is stored.
  virtual Op<RevWrite> put_if_rev(std::string key, std::string value, std::optional<std::int64_t> expected) = 0;
};

}  // namespace tavrel::app
