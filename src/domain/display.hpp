#pragma once
// A thread's display marks and the change a client asks for.
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::domain {

struct Display {
  bool archived = false;
  bool pinned = false;
  std::optional<std::string> channel;
  std::optional<std::string> alias;
  std::optional<std::int64_t> read_at_ms;  // ms since the epoch
  bool unread = false;
};

// A field of an update that can be left out (keep), given as null (clear) or given a value (set).
template <class T>
struct Patch {
  enum class Kind { keep, clear, set };
  Kind kind = Kind::keep;
  T value{};

  static Patch keep() { return {}; }
  static Patch clear() { return {Kind::clear, T{}}; }
  static Patch set(T v) { return {Kind::set, std::move(v)}; }
  bool operator==(const Patch&) const = default;
};

struct DisplayUpdate {
  std::optional<bool> archived;
  std::optional<bool> pinned;
  Patch<std::string> channel;
  Patch<std::string> alias;
  Patch<std::int64_t> read_at_ms;
  std::optional<bool> unread;
};

}  // namespace tavrel::domain
