#pragma once
// Structured logging: time, level, target (module path), a Korean message and named fields,
// one line per event on standard output. Never pass a token, key or password as a field.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

namespace tavrel::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
  std::string_view key;
  std::string value;
  bool quoted = false;  // texts are quoted, numbers and booleans are not

  Field(std::string_view k, std::string_view v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v), quoted(true) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : ""), quoted(true) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
};

// A parsed TAVREL_LOG filter: a default level plus `target=level` directives matched by prefix
// (the longest matching prefix wins). "off" silences a target.
struct Filter {
  struct Directive {
    std::string target;
    int level = 0;  // 0 = off, else a Level value
  };
  int default_level = static_cast<int>(Level::info);
  std::vector<Directive> directives;

  // nullopt when the text is not a valid filter.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
};

// Installs the process-wide filter and colour choice; safe to call again (tests do).
void init(Filter filter, bool colour);
// Reads TAVREL_LOG (a bad or missing filter gives "info") and NO_COLOR.
void init_from_env();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Redirects output (tests capture lines); nullptr restores standard output.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);

inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::error, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::warn, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::info, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  write(Level::debug, target, msg, f);
}

}  // namespace tavrel::log
