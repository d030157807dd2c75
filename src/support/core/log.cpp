#include "support/core/log.hpp"
#include "support/core/log_setup.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include <fmt/format.h>

namespace tavrel::log {
namespace {

struct State {
  std::shared_mutex mutex;
  Filter filter;
  bool colour = false;
  std::atomic<Sink> sink{nullptr};
  std::mutex write_mutex;
};

State& state() {
  static State s;
  return s;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<int> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return " WARN";
    case Level::info: return " INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

void append_quoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(c);
    }
  }
  out.push_back('"');
}

}  // namespace

Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool saw_default = false;
  std::string_view rest = text;
  while (true) {
    auto comma = rest.find(',');
    std::string part = trim_ascii(rest.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string::npos) {
        if (auto lvl = parse_level(part)) {
          f.default_level = *lvl;
          saw_default = true;
        } else if (valid_target(part)) {
          f.directives.push_back({part, static_cast<int>(Level::trace)});
        } else {
          return std::nullopt;
        }
      } else {
        std::string target = trim_ascii(std::string_view(part).substr(0, eq));
        auto lvl = parse_level(trim_ascii(std::string_view(part).substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives.push_back({target, *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Directives without a bare level leave everything else at "error" as the usual filters do.
  if (!saw_default && !f.directives.empty()) f.default_level = static_cast<int>(Level::error);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int limit = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives) {
    if (target.starts_with(d.target) && (!matched || d.target.size() >= best)) {
      // A prefix must end at a module boundary: "tavrel_server::app" matches "tavrel_server::app::x".
      std::string_view after = target.substr(d.target.size());
      if (!after.empty() && !after.starts_with("::")) continue;
      best = d.target.size();
      limit = d.level;
      matched = true;
    }
  }
  return static_cast<int>(level) <= limit;
}

void init(Filter filter, bool colour) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
  s.colour = colour;
}

FilterSetting filter_setting(std::optional<std::string_view> value) {
  std::string text = value ? trim_ascii(*value) : std::string();
  if (text.empty()) return {*Filter::parse("info"), std::nullopt};
  if (auto filter = Filter::parse(text)) return {std::move(*filter), std::nullopt};
  return {*Filter::parse("info"), std::move(text)};
}

bool colour_wanted(bool stdout_is_terminal, std::optional<std::string_view> no_color) {
  return stdout_is_terminal && (!no_color || no_color->empty());
}

std::optional<std::string> init_from_env_checked() {
  const char* raw = std::getenv("TAVREL_LOG");
  if (!raw || !*raw) raw = std::getenv("CORVESSA_LOG");
  FilterSetting setting = filter_setting(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour =
      colour_wanted(::isatty(STDOUT_FILENO) == 1, no_color ? std::optional<std::string_view>(no_color) : std::nullopt);
  init(std::move(setting.filter), colour);
  return std::move(setting.rejected);
}

void init_from_env() { init_from_env_checked(); }

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(level, target);
}

void set_sink(Sink sink) { state().sink.store(sink); }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  bool colour;
  {
    std::shared_lock lock(s.mutex);
    if (!s.filter.enabled(level, target)) return;
    colour = s.colour;
  }
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  Sink sink = s.sink.load();
  if (sink) colour = false;

  std::string line;
  line.reserve(128 + message.size());
  line += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m";
  line.push_back(' ');
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line.push_back(' ');
    line += f.key;
    line.push_back('=');
    if (f.quoted) append_quoted(line, f.value);
    else line += f.value;
  }
  if (sink) {
    sink(line);
    return;
  }
  line.push_back('\n');
  std::lock_guard lock(s.write_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tavrel::log
