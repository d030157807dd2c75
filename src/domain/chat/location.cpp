#include "domain/chat/location.hpp"

#include <cmath>
#include <cstdio>

#include "domain/chat/slash_command.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain {

namespace {

constexpr std::size_t kLabelChars = 120;

// Fixed decimals, nearest with exact ties to even, the sign of -0 kept (what printf does).
std::string fixed(double v, int digits) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

std::optional<Location> Location::from_request(Location raw) {
  if (!std::isfinite(raw.lat) || std::fabs(raw.lat) > 90) return std::nullopt;
  if (!std::isfinite(raw.lon) || std::fabs(raw.lon) > 180) return std::nullopt;
  Location out;
  out.lat = std::round(raw.lat * 10000) / 10000;
  out.lon = std::round(raw.lon * 10000) / 10000;
  if (raw.accuracy_m && std::isfinite(*raw.accuracy_m) && *raw.accuracy_m > 0)
    out.accuracy_m = std::round(*raw.accuracy_m);
  if (raw.label) {
    std::string l(text::trim(*raw.label));
    for (char& c : l)
      if (c == '\n' || c == '\r') c = ' ';
    if (!l.empty()) out.label = std::string(text::take_chars(l, kLabelChars));
  }
  return out;
}

namespace location {

std::string prompt_line(const Location& loc) {
  std::string coords = fixed(loc.lat, 4) + ", " + fixed(loc.lon, 4);
  if (loc.accuracy_m) coords += ", ±" + fixed(*loc.accuracy_m, 0) + "m";
  std::string out = "[내 위치] ";
  if (loc.label) {
    out += *loc.label;
    out += " (";
    out += coords;
    out += ')';
  } else {
    out += coords;
  }
  return out;
}

Location report_age(Location loc, std::int64_t minutes) {
  if (minutes < 2) return loc;
  std::string age;
  if (minutes <= 59)
    age = std::to_string(minutes) + "분 전 보고";
  else if (minutes < 1440)
    age = std::to_string(minutes / 60) + "시간 전 보고";
  else
    age = std::to_string(minutes / 1440) + "일 전 보고";
  loc.label = loc.label ? *loc.label + " · " + age : age;
  return loc;
}

std::string attach_to_prompt(std::string_view prompt, const std::optional<Location>& loc) {
  if (!loc) return std::string(prompt);
  auto line = prompt_line(*loc);
  if (is_slash_command(prompt)) return std::string(prompt) + "\n\n" + line;
  return line + "\n\n" + std::string(prompt);
}

}  // namespace location
}  // namespace tavrel::domain
