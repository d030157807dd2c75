#pragma once
// A fixed environment for tests of code that reads settings: no setenv, no races between tests.
#include <map>
#include <optional>
#include <string>

#include "support/core/settings.hpp"

namespace tavrel::testing {

inline settings::EnvLookup env_table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tavrel::testing
