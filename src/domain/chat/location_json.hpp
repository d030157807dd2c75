#pragma once
// JSON form of a device position as a request gives it: an object, or an array of 2 to 4 values in
// key order (lat, lon, accuracy_m, label) whose missing trailing values count as absent.
#include "domain/chat/location.hpp"
#include "support/core/json/record.hpp"

template <>
struct tavrel::json::Describe<tavrel::domain::Location> {
  using T = tavrel::domain::Location;
  static constexpr std::string_view name = "Location";
  static constexpr auto fields = std::tuple{
      json::field("lat", &T::lat),
      json::field("lon", &T::lon),
      json::field("accuracy_m", &T::accuracy_m, json::with_default),
      json::field("label", &T::label, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::domain::Location)
