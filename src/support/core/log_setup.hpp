#pragma once
// How the log is set up from the environment at start: the TAVREL_LOG filter (with what it could not read, so
// that the start can warn about it once logging runs) and whether lines carry colour.
#include <optional>
#include <string>
#include <string_view>

#include "support/core/log.hpp"

namespace tavrel::log {

// The filter of a TAVREL_LOG value: blank or missing gives "info"; so does a value that is not a filter, which
// is then handed back, trimmed, in `rejected`.
struct FilterSetting {
  Filter filter;
  std::optional<std::string> rejected;
};
FilterSetting filter_setting(std::optional<std::string_view> value);

// Colour codes only for a reader at a terminal: standard output is one and NO_COLOR is unset or empty.
bool colour_wanted(bool stdout_is_terminal, std::optional<std::string_view> no_color);

// What init_from_env installs: TAVREL_LOG (CORVESSA_LOG when unset), NO_COLOR and whether standard output is a
// terminal. Returns the TAVREL_LOG value that was not understood, if any.
std::optional<std::string> init_from_env_checked();

}  // namespace tavrel::log
