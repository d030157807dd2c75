#pragma once
// JSON form of a swipe direction: its lower-case word.
#include "domain/cards/swipe.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::Swipe> {
  static constexpr std::string_view name = "Swipe";
  static constexpr std::string_view words[] = {"right", "left", "up", "down", "instruct"};
};
TAVREL_JSON_DECLARE(tavrel::domain::Swipe)
