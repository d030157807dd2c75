#pragma once
// Captures log lines for the life of the object (one capture at a time).
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/log.hpp"

namespace tavrel::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug") {
    log::init(*log::Filter::parse(filter), false);
    std::lock_guard lock(mu());
    lines().clear();
    log::set_sink(&LogCapture::take);
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::init(*log::Filter::parse("info"), false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> all() const {
    std::lock_guard lock(mu());
    return lines();
  }
  // Lines that contain the text.
  std::vector<std::string> with(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& l : all()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view text) const { return with(text).size(); }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void take(std::string_view line) {
    std::lock_guard lock(mu());
    lines().emplace_back(line);
  }
};

}  // namespace tavrel::testing
