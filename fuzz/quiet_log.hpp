#pragma once
// Every harness includes this: the hub's log lines are formatted as usual (their field escaping meets the fuzzed
// text too) and then dropped, so that a run prints libFuzzer's own lines only.
#include <string_view>

#include "support/core/log.hpp"

namespace tavrel::fuzz {

inline const bool quiet_log = [] {
  log::set_sink([](std::string_view) {});
  return true;
}();

}  // namespace tavrel::fuzz
