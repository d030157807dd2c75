#pragma once
// The JSON form of the onboarding catalog: objects (keys the records do not define are skipped) or arrays of
// the values in declaration order. Null is taken only for a sample's channel.
#include "domain/starter/starter.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::OfficeField> {
  using T = tavrel::domain::OfficeField;
  static constexpr std::string_view name = "OfficeField";
  static constexpr auto fields = std::tuple{json::field("key", &T::key), json::field("label", &T::label),
                                            json::field("hint", &T::hint, json::with_default)};
};
TAVREL_JSON_DECLARE(tavrel::domain::OfficeField)

template <>
struct tavrel::json::Describe<tavrel::domain::SampleTurn> {
  using T = tavrel::domain::SampleTurn;
  static constexpr std::string_view name = "SampleTurn";
  static constexpr auto fields = std::tuple{json::field("who", &T::who), json::field("text", &T::text)};
};
TAVREL_JSON_DECLARE(tavrel::domain::SampleTurn)

template <>
struct tavrel::json::Describe<tavrel::domain::Sample> {
  using T = tavrel::domain::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{json::field("title", &T::title), json::field("channel", &T::channel),
                                            json::field("turns", &T::turns)};
};
TAVREL_JSON_DECLARE(tavrel::domain::Sample)

template <>
struct tavrel::json::Describe<tavrel::domain::Persona> {
  using T = tavrel::domain::Persona;
  static constexpr std::string_view name = "Persona";
  static constexpr auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("emoji", &T::emoji, json::with_default),
      json::field("label", &T::label),
      json::field("summary", &T::summary, json::with_default),
      json::field("note_hint", &T::note_hint, json::with_default),
      json::field("channels", &T::channels),
      json::field("browse", &T::browse, json::with_default),
      json::field("chips", &T::chips, json::with_default),
      json::field("samples", &T::samples, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Persona)

template <>
struct tavrel::json::Describe<tavrel::domain::Starter> {
  using T = tavrel::domain::Starter;
  static constexpr std::string_view name = "Starter";
  static constexpr auto fields = std::tuple{
      json::field("office_fields", &T::office_fields, json::with_default),
      json::field("common_samples", &T::common_samples, json::with_default),
      json::field("personas", &T::personas),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Starter)
