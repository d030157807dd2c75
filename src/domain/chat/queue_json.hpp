#pragma once
// JSON form of a queued message; "client_id" is left out when the client gave none.
#include "domain/chat/queue.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::Queued> {
  using T = tavrel::domain::Queued;
  static constexpr std::string_view name = "Queued";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("thread_id", &T::thread_id),
      json::field("text", &T::text),
      json::field("attachments", &T::attachments),
      json::field("client_id", &T::client_id, json::omit_empty),
      json::field("created_at_ms", &T::created_at_ms),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Queued)
