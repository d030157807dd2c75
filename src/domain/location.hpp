#pragma once
// A device position sent with a message.
#include <optional>
#include <string>

namespace tavrel::domain {

struct Location {
  double lat = 0;
  double lon = 0;
  std::optional<double> accuracy_m;
  std::optional<std::string> label;
};

}  // namespace tavrel::domain
