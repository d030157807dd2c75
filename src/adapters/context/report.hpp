#pragma once
// The context report: what the hub adds to every turn, the runtime settings it started with, and the context
// files of the work folder and of the user's `.claude` folder.
#include <cstdint>
#include <vector>

#include "adapters/context/items.hpp"
#include "adapters/context/settings.hpp"

namespace tavrel::adapters::context {

// The groups "turn", "runtime", "project" (only with a work folder) and "user", in that order. Reads the file
// system; never fails.
std::vector<Group> report(const ContextSettings& settings);

// The bytes of every entry that always reaches the engine (entries without a size add 0).
std::uint64_t total_bytes(const std::vector<Group>& groups);

}  // namespace tavrel::adapters::context
