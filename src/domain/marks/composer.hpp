#pragma once
// The composer's prefix chips: the built-in definition, the checks of a definition a client writes, the
// checks of a chip change for one thread and the merge of such a change into the per-thread chip state.
// JSON values in, JSON values or one Korean user text out; nothing here keeps state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/core/json/json.hpp"

namespace tavrel::domain::composer {

// The longest definition, in bytes of its compact JSON text.
inline constexpr std::size_t max_definition_bytes = 65'536;
inline constexpr std::size_t max_chips = 24;
inline constexpr std::size_t max_id_bytes = 32;
inline constexpr std::size_t max_label_chars = 12;
inline constexpr std::size_t max_header_chars = 200;
// A chip change: entries per change, characters of a text value.
inline constexpr std::size_t max_changes = 24;
inline constexpr std::size_t max_value_chars = 128;
// The chip state keeps the threads changed most recently, up to this many.
inline constexpr std::size_t max_threads = 400;

// "low", "medium", "high", "xhigh", "max".
const std::array<std::string_view, 5>& effort_levels();

// {"chips": [the five built-in chips], "v": 1}.
json::Value builtin();

// The stored definition, normalised; the built-in one when there is none or it does not read or check.
json::Value load(const std::optional<std::string>& stored);

// The definition as it is stored (normalised), or the first check's user text.
std::expected<json::Value, std::string> validate_definition(const json::Value& value);

// Success, or the first check's user text, for a change {chip id: null | bool | text}.
std::expected<void, std::string> validate_chip_state(const json::Value& changes);

// The chip state with the thread's values changed at now_ms and the oldest threads evicted beyond 400; none
// when the thread's values stay as they were. `changes` is a checked change object.
std::optional<json::Value> merge_chip_state(const json::Value& state, std::string_view thread_id,
                                            const json::Object& changes, std::int64_t now_ms);

// The thread evicted first: the smallest "_at" (missing, non-integer or beyond i64 counts as 0), the first
// thread id among equals. The state must hold at least one entry.
json::Object::const_iterator oldest_by_at(const json::Object& state);

}  // namespace tavrel::domain::composer
