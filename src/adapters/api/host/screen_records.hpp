#pragma once
// Request records of the screen routes: typing, a key, a click, and the screen image query.
#include <cstdint>
#include <optional>
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_screen {

struct TypeBody {
  std::string text;
  bool operator==(const TypeBody&) const = default;
};

struct KeyBody {
  std::string key;
  bool operator==(const KeyBody&) const = default;
};

struct ClickBody {
  double x = 0;
  double y = 0;
  std::optional<std::string> kind;
  bool operator==(const ClickBody&) const = default;
};

struct ScreenQuery {
  std::optional<std::uint32_t> w;  // wanted image width in pixels
  std::optional<std::string> token;
  bool operator==(const ScreenQuery&) const = default;
};

}  // namespace tavrel::adapters::http_screen

template <>
struct tavrel::json::Describe<tavrel::adapters::http_screen::TypeBody> {
  using T = tavrel::adapters::http_screen::TypeBody;
  static constexpr std::string_view name = "TypeBody";
  static constexpr auto fields = std::tuple{json::field("text", &T::text)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_screen::TypeBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_screen::KeyBody> {
  using T = tavrel::adapters::http_screen::KeyBody;
  static constexpr std::string_view name = "KeyBody";
  static constexpr auto fields = std::tuple{json::field("key", &T::key)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_screen::KeyBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_screen::ClickBody> {
  using T = tavrel::adapters::http_screen::ClickBody;
  static constexpr std::string_view name = "ClickBody";
  static constexpr auto fields = std::tuple{
      json::field("x", &T::x),
      json::field("y", &T::y),
      json::field("kind", &T::kind),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_screen::ClickBody)

template <>
struct tavrel::json::Describe<tavrel::adapters::http_screen::ScreenQuery> {
  using T = tavrel::adapters::http_screen::ScreenQuery;
  static constexpr std::string_view name = "ScreenQuery";
  static constexpr auto fields = std::tuple{json::field("w", &T::w), json::field("token", &T::token)};
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_screen::ScreenQuery)
