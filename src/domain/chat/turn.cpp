#include "domain/chat/turn.hpp"

#include <array>
#include <string>
#include <vector>

#include "support/core/text.hpp"

namespace tavrel::domain::turn {

namespace {

constexpr std::uint32_t kSmall = 200'000;
constexpr std::uint32_t kLarge = 1'000'000;

bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// A version piece: decimal digits with an optional leading "+", below 100.
std::optional<int> version_piece(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v >= 100) return std::nullopt;
  }
  return v;
}

}  // namespace

ContextWindow context_window(std::string_view model) {
  const std::string id = text::to_ascii_lower(model);
  if (has(id, "deepseek")) return {true, 128'000};
  if (has(id, "[1m]") || has(id, "fable") || has(id, "mythos")) return {true, kLarge};
  if (has(id, "claude-3")) return {true, kSmall};

  struct Family {
    std::string_view word;
    int major, minor;
  };
  static constexpr std::array<Family, 3> kFamilies = {{{"opus", 4, 7}, {"sonnet", 5, 0}, {"haiku", 5, 5}}};
  const Family* family = nullptr;
  std::size_t at = std::string::npos;
  for (const auto& f : kFamilies) {
    at = id.find(f.word);
    if (at != std::string::npos) {
      family = &f;
      break;
    }
  }
  if (!family) return {has(id, "claude"), kSmall};

  std::string_view rest = std::string_view(id).substr(at + family->word.size());
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '-' || rest[0] == '.')) rest.remove_prefix(1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size() && pieces.size() < 2; ++i) {
    if (i == rest.size() || rest[i] == '-' || rest[i] == '.' || rest[i] == '@' || rest[i] == '[') {
      pieces.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  auto major = version_piece(pieces[0]);
  if (!major) return {true, kLarge};
  int minor = pieces.size() > 1 ? version_piece(pieces[1]).value_or(0) : 0;
  bool at_least = *major > family->major || (*major == family->major && minor >= family->minor);
  return {true, at_least ? kLarge : kSmall};
}

std::optional<std::uint8_t> context_pct(std::int64_t tokens, std::optional<std::string_view> model) {
  if (!model || tokens <= 0) return std::nullopt;
  auto w = context_window(*model);
  if (!w.known || w.tokens == 0) return std::nullopt;
  if (tokens >= static_cast<std::int64_t>(w.tokens)) return 100;
  return static_cast<std::uint8_t>(tokens * 100 / w.tokens);
}

bool needs_rollover(std::optional<std::uint64_t> compact_window, std::uint8_t percent,
                    std::optional<std::int64_t> tokens, std::optional<std::string_view> model) {
  if (percent == 0 || !tokens || *tokens <= 0) return false;
  std::uint64_t window = 0;
  if (compact_window) {
    window = *compact_window;
  } else {
    if (!model) return false;
    auto w = context_window(*model);
    if (!w.known) return false;
    window = w.tokens;
  }
  if (window == 0) return false;
  // Both products can pass 64 bits (tokens are any signed 64-bit count, the window any setting).
  __extension__ typedef unsigned __int128 Wide;
  return static_cast<Wide>(*tokens) * 100 >= static_cast<Wide>(percent) * window;
}

}  // namespace tavrel::domain::turn
