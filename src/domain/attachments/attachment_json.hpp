#pragma once
// JSON form of an attachment record, as the messages list and both uploads answer it: its keys in sorted order.
#include "domain/attachments/attachment.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::Attachment> {
  using T = tavrel::domain::Attachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields = std::tuple{
      json::field("content_type", &T::content_type),
      json::field("file_name", &T::file_name),
      json::field("id", &T::id),
      json::field("size_bytes", &T::size_bytes),
      json::field("stored_name", &T::stored_name),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Attachment)
