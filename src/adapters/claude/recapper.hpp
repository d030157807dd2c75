#pragma once
// The recapper: a two-line summary of an answer for the thread list, from a one-shot run of `claude`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ports/side_models.hpp"

namespace tavrel::adapters {

class ClaudeAccounts;

class ClaudeCliRecapper final : public app::Recapper {
 public:
  static constexpr std::uint64_t default_limit_ms = 60'000;

  ClaudeCliRecapper(std::string program, std::string model, std::uint64_t limit_ms = default_limit_ms,
                    std::shared_ptr<ClaudeAccounts> accounts = nullptr)
      : program_(std::move(program)), model_(std::move(model)), limit_ms_(limit_ms), accounts_(std::move(accounts)) {}

  boost::asio::awaitable<std::optional<std::string>> recap(std::string answer) override;  // Recapper

 private:
  const std::string program_;
  const std::string model_;
  const std::uint64_t limit_ms_;
  const std::shared_ptr<ClaudeAccounts> accounts_;  // none: the inherited environment
};

namespace claude_cli_recapper {

inline constexpr std::size_t lines = 2;          // lines asked for
inline constexpr std::size_t line_limit = 44;    // characters per line asked for
inline constexpr std::size_t whole_limit = 2000;  // longer answers are cut in the middle
inline constexpr std::size_t head_chars = 700;
inline constexpr std::size_t tail_chars = 1300;

// The answer as sent: whole up to 2000 characters, else its head and tail around a middle mark.
std::string shortened(std::string_view answer);
std::string prompt(std::string_view answer);

}  // namespace claude_cli_recapper
}  // namespace tavrel::adapters
