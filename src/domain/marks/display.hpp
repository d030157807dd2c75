#pragma once
// A thread's display marks, the change a client asks for, and the rules of channel names. The list of known
// names is the hub's (app/onboarding's ChannelList): every rule here is given it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::domain {

struct Display {
  bool archived = false;
  bool pinned = false;
  std::optional<std::string> channel;
  std::optional<std::string> alias;
  std::optional<std::int64_t> read_at_ms;  // ms since the epoch
  bool unread = false;
  bool operator==(const Display&) const = default;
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
  std::optional<bool> archived;  // left out or null: keep
  std::optional<bool> pinned;
  Patch<std::string> channel;
  Patch<std::string> alias;
  Patch<std::int64_t> read_at_ms;
  std::optional<bool> unread;
  bool operator==(const DisplayUpdate&) const = default;
};

namespace display {

// The current marks with the update merged in (channel only when in `known`, blank alias clears,
// a new read time clears unread unless unread is given).
Display apply_update(const DisplayUpdate& update, const Display& current, const std::vector<std::string>& known);

// True when a client would show the two mark sets differently; read times count only by which side
// of t (the thread's last change, ms) they fall on.
bool visibly_differs(const Display& a, const Display& b, std::int64_t t);

// The names a hub knows before any list is settled or chosen.
std::vector<std::string> built_in_channels();
// True when the name is one of `known`, compared byte for byte.
bool is_known_channel(std::string_view name, const std::vector<std::string>& known);
// The channel named by a leading "[name]" of the title, when that name is one of `known`.
std::optional<std::string> channel_of_title(std::string_view title, const std::vector<std::string>& known);
// Of "공모전" and "노을바다", in that order, those in the list.
std::vector<std::string> default_tabs(const std::vector<std::string>& names);

// The longest channel name kept, in characters.
inline constexpr std::size_t max_channel_chars = 12;

// The channel names that may be stored, in input order: each trimmed of white space; empty names, names
// holding "[" or "]", names longer than 12 characters and repeats (exact comparison after trimming) are
// dropped. Never fails.
std::vector<std::string> clean_channels(const std::vector<std::string>& names);

}  // namespace display
}  // namespace tavrel::domain
