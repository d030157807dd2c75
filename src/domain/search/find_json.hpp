#pragma once
// JSON form of a search hit: six keys, none optional.
#include "domain/search/find.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::SearchHit> {
  using T = tavrel::domain::SearchHit;
  static constexpr std::string_view name = "SearchHit";
  static constexpr auto fields = std::tuple{
      json::field("thread_id", &T::thread_id),
      json::field("thread_title", &T::thread_title),
      json::field("message_id", &T::message_id),
      json::field("author", &T::author),
      json::field("created_at_ms", &T::created_at_ms),
      json::field("snippet", &T::snippet),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::SearchHit)
