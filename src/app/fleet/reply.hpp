#pragma once
// The answer of a fleet service: 200 with an object, or an error status with its text; the refusal of a service
// that answers typed values.
#include <expected>
#include <string>

#include "support/core/json/json.hpp"

namespace tavrel::app::fleet {

struct Reply {
  unsigned status = 200;
  json::Value body;  // for 200
  std::string text;  // otherwise
  static Reply ok(json::Value body) { return Reply{200, std::move(body), {}}; }
  static Reply error(unsigned status, std::string text) { return Reply{status, {}, std::move(text)}; }
};

struct Refusal {
  unsigned status = 0;
  std::string text;
};
template <class T>
using Refusable = std::expected<T, Refusal>;

}  // namespace tavrel::app::fleet
