#pragma once
// The suggester: up to three short candidate next messages for the user, from a one-shot run of `claude`.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/side_models.hpp"

namespace tavrel::adapters {

class ClaudeAccounts;

class ClaudeCliSuggester final : public app::Suggester {
 public:
  static constexpr std::uint64_t default_limit_ms = 60'000;

  ClaudeCliSuggester(std::string program, std::string model, std::uint64_t limit_ms = default_limit_ms,
                     std::shared_ptr<ClaudeAccounts> accounts = nullptr)
      : program_(std::move(program)), model_(std::move(model)), limit_ms_(limit_ms), accounts_(std::move(accounts)) {}

  boost::asio::awaitable<std::vector<std::string>> suggest(std::string user_text,
                                                           std::string answer) override;  // Suggester

 private:
  const std::string program_;
  const std::string model_;
  const std::uint64_t limit_ms_;
  const std::shared_ptr<ClaudeAccounts> accounts_;  // none: the inherited environment
};

namespace claude_cli_suggester {

inline constexpr std::size_t asked = 5;           // candidates the prompt asks for
inline constexpr std::size_t kept = 3;            // candidates kept from the reply
inline constexpr std::size_t line_limit = 14;     // characters of one candidate
inline constexpr std::size_t user_chars = 600;    // first characters of the user text
inline constexpr std::size_t answer_chars = 1200;  // last characters of the answer

std::string prompt(std::string_view user_text, std::string_view answer);
// Candidates read off the reply: list marks, numbers, quotes and full stops removed; short, distinct, three.
std::vector<std::string> parse_suggestions(std::string_view reply);

}  // namespace claude_cli_suggester
}  // namespace tavrel::adapters
