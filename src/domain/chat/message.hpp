#pragma once
// Messages of a thread and the statistics of an answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::domain {

enum class Author { user, agent, system };
enum class Delivery { streaming, done, failed };

struct Usage {
  std::int64_t input = 0;   // all input tokens (fresh, cache writes and cache reads)
  std::int64_t cached = 0;  // input tokens read from the cache
  std::int64_t output = 0;
  std::optional<std::int64_t> cost_micros;  // millionths of a US dollar
  std::optional<std::int64_t> tool_turns;   // model turns the answer took
  bool operator==(const Usage&) const = default;
};

struct Turn {
  std::int64_t elapsed_ms = 0;
  std::optional<std::int64_t> context_tokens;
  std::optional<std::uint8_t> context_pct;  // 0-100
  std::optional<Usage> usage;
  bool operator==(const Turn&) const = default;
};

struct Message {
  std::string id;  // UUID v7 text
  std::string thread_id;
  Author author = Author::user;
  std::string text;
  Delivery delivery = Delivery::done;
  std::int64_t created_at_ms = 0;
  std::vector<std::string> attachments;  // attachment ids, in order
  std::optional<Turn> turn;
  bool operator==(const Message&) const = default;
};

}  // namespace tavrel::domain
