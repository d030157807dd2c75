#pragma once
// The titler: a short title for a thread from a one-shot run of the `claude` program.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ports/side_models.hpp"

namespace tavrel::adapters {

class ClaudeAccounts;

class ClaudeCliTitler final : public app::Titler {
 public:
  static constexpr std::uint64_t default_limit_ms = 20'000;

  // `program` as configured for the engine, `model` the title model, `limit_ms` the run's time limit.
  ClaudeCliTitler(std::string program, std::string model, std::uint64_t limit_ms = default_limit_ms,
                  std::shared_ptr<ClaudeAccounts> accounts = nullptr)
      : program_(std::move(program)), model_(std::move(model)), limit_ms_(limit_ms), accounts_(std::move(accounts)) {}

  boost::asio::awaitable<std::optional<std::string>> title(std::optional<std::string> current,
                                                           std::string input) override;  // Titler

 private:
  const std::string program_;
  const std::string model_;
  const std::uint64_t limit_ms_;
  const std::shared_ptr<ClaudeAccounts> accounts_;  // none: the inherited environment
};

namespace claude_cli_titler {

inline constexpr std::size_t new_input_chars = 1200;     // text kept for a first title
inline constexpr std::size_t retitle_input_chars = 900;  // text kept when a title exists
inline constexpr std::size_t reply_lines = 4;            // non-empty reply lines looked at

// The prompt for a first title: its fixed part directly followed by the first 1200 characters of the text.
std::string new_title_prompt(std::string_view text);
// The keep-or-retitle prompt with the current title and the first 900 characters of the text.
std::string retitle_prompt(std::string_view current, std::string_view text);
// The first title among the first four non-empty reply lines.
std::optional<std::string> parse_new_title(std::string_view reply);
// The reply's title unless it is a keep word or the current title itself.
std::optional<std::string> parse_retitle(std::string_view reply, std::string_view current);

}  // namespace claude_cli_titler
}  // namespace tavrel::adapters
