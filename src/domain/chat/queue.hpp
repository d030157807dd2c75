#pragma once
// A user message waiting in a thread's send queue, and how waiting messages go out as one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::domain {

struct Queued {
  std::string id;
  std::string thread_id;
  std::string text;
  std::vector<std::string> attachments;  // attachment ids
  std::optional<std::string> client_id;
  std::int64_t created_at_ms = 0;
  bool operator==(const Queued&) const = default;
};

namespace queue {

struct Merged {
  std::string text;
  std::vector<std::string> attachments;
  bool operator==(const Merged&) const = default;
};

struct DirectiveSplit {
  std::string prefix;  // the directive words joined with single spaces; empty when none
  std::string rest;
  bool operator==(const DirectiveSplit&) const = default;
};

struct SkillSplit {
  std::vector<std::string> lines;  // skill-prompt lines, without their line feeds
  std::string rest;
  bool operator==(const SkillSplit&) const = default;
};

// The waiting items (oldest first) as one message; none for an empty list.
std::optional<Merged> merge_queued(std::span<const Queued> items);

// The leading directive words of a text and what follows them.
DirectiveSplit split_directives(std::string_view text);

// The skill-prompt lines that open a text and the rest.
SkillSplit skill_prompt(std::string_view text);

// The queue worker's wait after n failed attempts: 5 s doubling, at most 60 s.
std::uint64_t retry_delay_ms(std::uint32_t failures);

}  // namespace queue
}  // namespace tavrel::domain
