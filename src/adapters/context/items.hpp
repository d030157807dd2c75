#pragma once
// The entries of the context report: what an entry is, when it reaches the engine, the entry itself and a
// titled group of entries in display order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::adapters::context {

// What an entry is. Discovery makes the first six; the report's fixed entries are runtime or conversation.
enum class Kind { rules, skill, agent, command, settings, mcp, runtime, conversation };

// When the entry reaches the engine.
enum class When { always, on_demand, per_turn };

// The JSON words: "rules" … "conversation"; "always", "on_demand", "per_turn".
std::string_view word(Kind kind);
std::string_view word(When when);
json::Value to_value(Kind kind);
json::Value to_value(When when);

struct Item {
  std::string id;     // a file's path text, or a dotted key ("run.engine") for a fixed entry
  std::string title;
  std::optional<std::string> subtitle;  // one line of description
  std::optional<std::string> path;      // a file's path text; none for fixed entries
  std::optional<std::uint64_t> bytes;   // a file's size; none when missing and for fixed entries
  Kind kind = Kind::runtime;
  When when = When::always;
  bool missing = false;  // the file's metadata could not be read

  // A fixed entry of kind runtime: no path, no size, never missing.
  static Item setting(std::string id, std::string title, std::string subtitle, When when);
  // A file entry: id and path are the path text; missing when no size is given; no subtitle.
  static Item file(Kind kind, When when, std::string title, std::string path_text,
                   std::optional<std::uint64_t> size);

  bool operator==(const Item&) const = default;
};

// Comes-before of the display order: present entries before missing ones, then by the title lower-cased by
// the Unicode rules, compared as UTF-8 bytes.
bool item_order(const Item& a, const Item& b);

struct Group {
  std::string key;  // "turn", "runtime", "project" or "user"
  std::string title;
  std::string note;
  std::vector<Item> items;

  // The group with its items stably sorted by item_order (equal entries keep the order they were added in).
  static Group make(std::string key, std::string title, std::string note, std::vector<Item> items);
};

// {bytes?, id, kind, missing (only when true), path?, subtitle?, title, when}
json::Value to_value(const Item& item);
// {items, key, note, title}
json::Value to_value(const Group& group);

}  // namespace tavrel::adapters::context
