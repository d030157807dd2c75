#pragma once
// The answer of the fleet's call and claim services: 200 with an object, or an error status with its text (a
// node's own status relayed as it came).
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

}  // namespace tavrel::app::fleet
