#pragma once
// A device position sent with a message, and the prompt line it becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::domain {

struct Location {
  double lat = 0;  // degrees
  double lon = 0;  // degrees
  std::optional<double> accuracy_m;  // metres
  std::optional<std::string> label;
  bool operator==(const Location&) const = default;

  // The position as the hub keeps it: coordinates in range and rounded to 4 decimals, accuracy above 0
  // rounded to whole metres, label one line of at most 120 characters. None when the position is unusable.
  static std::optional<Location> from_request(Location raw);
};

namespace location {

// "[내 위치] " with the label (when any) and "lat, lon" to 4 decimals, ", ±Nm" with an accuracy.
std::string prompt_line(const Location& loc);

// The location with "N분 전 보고" (or hours, days) added to its label; unchanged below 2 minutes.
Location report_age(Location loc, std::int64_t minutes);

// The prompt with the location line in front of it, or behind it when the prompt is a slash command.
std::string attach_to_prompt(std::string_view prompt, const std::optional<Location>& loc);

}  // namespace location
}  // namespace tavrel::domain
