#pragma once
// The context window of a model and the context use of a turn.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::domain::turn {

struct ContextWindow {
  bool known = false;
  std::uint32_t tokens = 0;
  bool operator==(const ContextWindow&) const = default;
};

// The context window of a model id (200,000 tokens, unknown, for ids the rule does not recognise).
ContextWindow context_window(std::string_view model);

// Context tokens in percent of the model's window (0-100, rounded down); none when not computable.
std::optional<std::uint8_t> context_pct(std::int64_t tokens, std::optional<std::string_view> model);

// True when the context has reached `percent` of the window, so the next message starts a fresh session.
// `compact_window` (a setting) replaces the model's window when present.
bool needs_rollover(std::optional<std::uint64_t> compact_window, std::uint8_t percent,
                    std::optional<std::int64_t> tokens, std::optional<std::string_view> model);

}  // namespace tavrel::domain::turn
