#include "adapters/context/items.hpp"

#include <algorithm>
#include <utility>

#include "support/core/text.hpp"

namespace tavrel::adapters::context {
namespace {

struct OrderKey {
  bool missing;
  std::string title;  // lower-cased
  auto operator<=>(const OrderKey&) const = default;
};

OrderKey order_key(const Item& item) { return {item.missing, text::to_lower(item.title)}; }

}  // namespace

std::string_view word(Kind kind) {
  switch (kind) {
    case Kind::rules: return "rules";
    case Kind::skill: return "skill";
    case Kind::agent: return "agent";
    case Kind::command: return "command";
    case Kind::settings: return "settings";
    case Kind::mcp: return "mcp";
    case Kind::runtime: return "runtime";
    case Kind::conversation: return "conversation";
  }
  return "runtime";
}

std::string_view word(When when) {
  switch (when) {
    case When::always: return "always";
    case When::on_demand: return "on_demand";
    case When::per_turn: return "per_turn";
  }
  return "always";
}

json::Value to_value(Kind kind) { return json::Value(word(kind)); }
json::Value to_value(When when) { return json::Value(word(when)); }

Item Item::setting(std::string id, std::string title, std::string subtitle, When when) {
  Item item;
  item.id = std::move(id);
  item.title = std::move(title);
  item.subtitle = std::move(subtitle);
  item.kind = Kind::runtime;
  item.when = when;
  return item;
}

Item Item::file(Kind kind, When when, std::string title, std::string path_text, std::optional<std::uint64_t> size) {
  Item item;
  item.id = path_text;
  item.title = std::move(title);
  item.path = std::move(path_text);
  item.bytes = size;
  item.kind = kind;
  item.when = when;
  item.missing = !size.has_value();
  return item;
}

bool item_order(const Item& a, const Item& b) { return order_key(a) < order_key(b); }

Group Group::make(std::string key, std::string title, std::string note, std::vector<Item> items) {
  // Each title is lower-cased once, not on every comparison.
  std::vector<std::pair<OrderKey, Item>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) {
    OrderKey k = order_key(item);
    keyed.emplace_back(std::move(k), std::move(item));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Group group{std::move(key), std::move(title), std::move(note), {}};
  group.items.reserve(keyed.size());
  for (auto& [k, item] : keyed) group.items.push_back(std::move(item));
  return group;
}

json::Value to_value(const Item& item) {
  json::Value out = json::Value::object({
      {"id", item.id},
      {"kind", to_value(item.kind)},
      {"title", item.title},
      {"when", to_value(item.when)},
  });
  if (item.bytes) out["bytes"] = *item.bytes;
  if (item.missing) out["missing"] = true;
  if (item.path) out["path"] = *item.path;
  if (item.subtitle) out["subtitle"] = *item.subtitle;
  return out;
}

json::Value to_value(const Group& group) {
  json::Array items;
  items.reserve(group.items.size());
  for (const auto& item : group.items) items.push_back(to_value(item));
  // Built member by member: an initializer list would copy the whole item list.
  json::Object out;
  out.emplace("items", json::Value(std::move(items)));
  out.emplace("key", group.key);
  out.emplace("note", group.note);
  out.emplace("title", group.title);
  return json::Value(std::move(out));
}

}  // namespace tavrel::adapters::context
