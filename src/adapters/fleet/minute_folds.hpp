#pragma once
// Lines of one kind folded by key and minute, as the fleet audit log keeps denials (by address) and a grant's failed
// calls (by grant and reason): the log gives the first lines of a key's minute a line of their own and counts the
// rest in the key's window, and once the minute is over the window's count goes out in one line and the window is
// dropped. Not locked: the log holds its lock around every use.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace tavrel::adapters::fleet {

// `Last` is what a count line tells of the lines it folded (the last reason, the last line).
template <class Last>
class MinuteFolds {
 public:
  struct Window {
    std::int64_t start_ms = 0;
    std::size_t written = 0;   // lines of its own in this minute
    std::uint64_t folded = 0;  // lines counted instead
    Last last{};
  };

  explicit MinuteFolds(std::int64_t minute_ms) : minute_ms_(minute_ms) {}

  // The window of `key`; one that has none gets one starting at `now`, unless `most` are open (none then).
  Window* window(std::string_view key, std::int64_t now, std::size_t most) {
    if (auto it = windows_.find(key); it != windows_.end()) return &it->second;
    if (windows_.size() >= most) return nullptr;
    return &open(key, now);
  }
  // The window of `key`, one starting at `now` when it has none, however many are open.
  Window& open(std::string_view key, std::int64_t now) {
    auto it = windows_.find(key);
    if (it == windows_.end()) it = windows_.try_emplace(std::string(key), Window{now, 0, 0, Last{}}).first;
    next_end_ms_ = std::min(next_end_ms_, it->second.start_ms + minute_ms_);
    return it->second;
  }

  // Drops the windows whose minute is over at `now`, in the order of their keys, each that folded lines handed to
  // `ended(key, window)` first (its count line).
  template <class Ended>
  void end_over(std::int64_t now, Ended ended) {
    if (windows_.empty() || now < next_end_ms_) return;
    next_end_ms_ = std::numeric_limits<std::int64_t>::max();
    for (auto it = windows_.begin(); it != windows_.end();) {
      Window& w = it->second;
      if (now - w.start_ms < minute_ms_) {
        next_end_ms_ = std::min(next_end_ms_, w.start_ms + minute_ms_);
        ++it;
        continue;
      }
      if (w.folded != 0) ended(std::string_view(it->first), w);
      it = windows_.erase(it);
    }
  }

  // The lines counted in the open windows.
  std::uint64_t folded() const {
    std::uint64_t n = 0;
    for (const auto& [key, w] : windows_) n += w.folded;
    return n;
  }

 private:
  std::int64_t minute_ms_;
  std::map<std::string, Window, std::less<>> windows_;
  std::int64_t next_end_ms_ = std::numeric_limits<std::int64_t>::max();  // the first minute of the windows to end
};

}  // namespace tavrel::adapters::fleet
