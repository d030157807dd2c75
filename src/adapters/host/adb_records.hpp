#pragma once
// The body of the phone debugging port note.
#include <cstdint>
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::host {

// Where the phone's debugging port was last seen.
struct AdbDoor {
  std::string ip;
  std::uint16_t port = 0;
  std::int64_t at = 0;  // when it was seen, as the client gives it; 0 when not given
  bool operator==(const AdbDoor&) const = default;
};

}  // namespace tavrel::adapters::host

template <>
struct tavrel::json::Describe<tavrel::adapters::host::AdbDoor> {
  using T = tavrel::adapters::host::AdbDoor;
  static constexpr std::string_view name = "AdbDoor";
  static constexpr auto fields = std::tuple{
      json::field("ip", &T::ip),
      json::field("port", &T::port),
      json::field("at", &T::at, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::host::AdbDoor)
