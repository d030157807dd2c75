#pragma once
// Captures the log lines written while it lives (from any thread), without colour, at the level its filter lets
// through (debug unless told). One capture at a time: a new one starts from no lines.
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
    {
      std::lock_guard lock(store().mu);
      store().lines.clear();
    }
    log::init(*log::Filter::parse(filter), false);
    log::set_sink(&LogCapture::sink);
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::init(*log::Filter::parse("info"), false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(store().mu);
    return store().lines;
  }
  // The lines holding `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view needle) const { return matching(needle).size(); }
  void clear() {
    std::lock_guard lock(store().mu);
    store().lines.clear();
  }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  static Store& store() {
    static Store s;
    return s;
  }
  static void sink(std::string_view line) {
    std::lock_guard lock(store().mu);
    store().lines.emplace_back(line);
  }
};

}  // namespace tavrel::testing
