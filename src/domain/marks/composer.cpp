#include "domain/marks/composer.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <set>
#include <vector>

#include "support/core/text.hpp"

namespace tavrel::domain::composer {
namespace {

using json::Value;

constexpr std::array<std::string_view, 5> kEffort = {"low", "medium", "high", "xhigh", "max"};

struct Fixed {
  std::string_view id;
  std::string_view kind;
  std::string_view scope;
};
constexpr std::array<Fixed, 5> kBuiltIn = {{
    {"fable", "toggle", "thread"},
    {"effort", "cycle", "device"},
    {"goal", "toggle", "device"},
    {"corvessa", "toggle", "device"},
    {"chrome", "pick", "thread"},
}};

// Fills each "{}" of the template with the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl.compare(i, 2, "{}") == 0 && arg != args.end()) {
      out += *arg++;
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

std::string num(std::size_t n) { return std::to_string(n); }

const Fixed* fixed_chip(std::string_view id) {
  for (const auto& f : kBuiltIn)
    if (f.id == id) return &f;
  return nullptr;
}

bool is_chip_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_bytes) return false;
  return std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (text::is_control(text::next_char(s, i))) return true;
  return false;
}

// One line of 1 to `max` characters.
bool is_line(std::string_view s, std::size_t max) {
  const std::size_t n = text::char_count(s);
  return n >= 1 && n <= max && !has_control(s);
}

std::string_view text_or_empty(const Value& v) {
  const std::string* s = v.if_string();
  return s ? std::string_view(*s) : std::string_view();
}

Value effort_list(const std::vector<std::string>& levels) {
  json::Array out;
  for (const auto& l : levels) out.emplace_back(l);
  return Value(std::move(out));
}

// The checks of one chip of a definition; the output chip or the user text.
std::expected<Value, std::string> check_chip(const Value& element, std::set<std::string, std::less<>>& seen) {
  using Err = std::unexpected<std::string>;
  if (!element.is_object()) return Err("칩은 객체여야 해요");
  const std::string id(text_or_empty(element.get("id")));
  if (!is_chip_id(id)) return Err(fill("칩 id 는 영소문자, 숫자, - 로 {}자까지 쓸 수 있어요: `{}`", {num(max_id_bytes), id}));
  if (!seen.insert(id).second) return Err(fill("칩 id 가 겹쳐요: {}", {id}));

  const std::string kind(text_or_empty(element.get("kind")));
  Value out = element;
  if (const Fixed* f = fixed_chip(id)) {
    if (!kind.empty() && kind != f->kind) return Err(fill("{} 칩은 {} 종류예요", {id, f->kind}));
    out["kind"] = f->kind;
    out["scope"] = f->scope;
    if (id == "corvessa") {
      // The chip kept its id after the product was renamed; old labels read as the new name.
      if (out.get("label") == Value("코르베사")) out["label"] = "타브렐";
      if (out.get("label_en") == Value("Corvessa")) out["label_en"] = "Tavrel";
    }
  } else {
    if (kind != "text") {
      return Err(fill("{} 는 내장 칩(fable, effort, goal, corvessa, chrome)만 쓸 수 있어요. 새 칩은 text 로 만들어 주세요",
                      {kind}));
    }
    if (!is_line(text_or_empty(element.get("header")), max_header_chars)) {
      return Err(fill("{} 칩의 header 는 한 줄 {}자까지 쓸 수 있어요", {id, num(max_header_chars)}));
    }
    std::string scope = "thread";
    if (const std::string* s = element.get("scope").if_string()) {
      if (*s != "thread" && *s != "device") return Err(fill("scope 는 thread 나 device 여야 해요: {}", {*s}));
      scope = *s;
    }
    out["scope"] = scope;
  }

  const std::string& out_kind = out.get("kind").as_string();
  for (std::string_view key : {std::string_view("label"), std::string_view("label_en")}) {
    if (const std::string* s = out.get(key).if_string()) {
      if (!is_line(*s, max_label_chars)) return Err(fill("{} 칩의 {} 는 한 줄 {}자까지 쓸 수 있어요", {id, key, num(max_label_chars)}));
    } else if (key == "label" && out_kind != "cycle") {
      return Err(fill("{} 칩에 label 이 없어요", {id}));
    }
  }

  if (out_kind == "cycle") {
    std::vector<std::string> offered;
    if (const json::Array* values = element.get("values").if_array()) {
      for (const auto& v : *values)
        if (const std::string* s = v.if_string()) offered.push_back(*s);
    } else {
      offered.assign(kEffort.begin(), kEffort.end());
    }
    const bool all_levels = std::ranges::all_of(
        offered, [](const std::string& l) { return std::ranges::find(kEffort, l) != kEffort.end(); });
    if (offered.empty() || !all_levels) {
      std::string joined;
      for (auto l : kEffort) joined += (joined.empty() ? "" : ", ") + std::string(l);
      return Err(fill("{} 칩의 values 는 {} 안에서 골라 주세요", {id, joined}));
    }
    const std::string* given = element.get("default").if_string();
    const std::string level = given ? *given : offered.front();
    if (std::ranges::find(offered, level) == offered.end()) return Err(fill("{} 칩의 default 가 values 에 없어요", {id}));
    out["values"] = effort_list(offered);
    out["default"] = level;
  }
  return out;
}

// "_at" of a chip-state entry as the eviction reads it.
std::int64_t at_of(const Value& entry) {
  const Value& at = entry.get("_at");
  if (at.kind() == Value::Kind::i64 || at.kind() == Value::Kind::u64) return at.as_i64().value_or(0);
  return 0;
}

}  // namespace

const std::array<std::string_view, 5>& effort_levels() { return kEffort; }

Value builtin() {
  json::Array effort;
  for (auto l : kEffort) effort.emplace_back(l);
  return Value::object({
      {"chips", Value::array({
                    Value::object({{"id", "fable"}, {"kind", "toggle"}, {"label", "페이블"}, {"label_en", "Fable"},
                                   {"scope", "thread"}}),
                    Value::object({{"default", "low"}, {"id", "effort"}, {"kind", "cycle"}, {"scope", "device"},
                                   {"values", Value(std::move(effort))}}),
                    Value::object({{"id", "goal"}, {"kind", "toggle"}, {"label", "골"}, {"label_en", "Goal"},
                                   {"scope", "device"}}),
                    Value::object({{"id", "corvessa"}, {"kind", "toggle"}, {"label", "타브렐"}, {"label_en", "Tavrel"},
                                   {"scope", "device"}}),
                    Value::object({{"id", "chrome"}, {"kind", "pick"}, {"label", "크롬"}, {"label_en", "Chrome"},
                                   {"scope", "thread"}}),
                })},
      {"v", 1},
  });
}

Value load(const std::optional<std::string>& stored) {
  if (!stored) return builtin();
  auto parsed = json::parse(*stored);
  if (!parsed) return builtin();
  auto checked = validate_definition(*parsed);
  if (!checked) return builtin();
  return std::move(*checked);
}

std::expected<Value, std::string> validate_definition(const Value& value) {
  using Err = std::unexpected<std::string>;
  if (json::write(value).size() > max_definition_bytes) return Err(fill("정의는 {}KB 까지 쓸 수 있어요", {"64"}));
  const json::Array* chips = value.get("chips").if_array();
  if (chips == nullptr) return Err("chips 는 배열이어야 해요");
  if (chips->size() > max_chips) return Err(fill("칩은 {}개까지 둘 수 있어요", {num(max_chips)}));
  std::set<std::string, std::less<>> seen;
  json::Array out;
  for (const auto& element : *chips) {
    auto chip = check_chip(element, seen);
    if (!chip) return Err(std::move(chip.error()));
    out.push_back(std::move(*chip));
  }
  return Value::object({{"chips", Value(std::move(out))}, {"v", 1}});
}

std::expected<void, std::string> validate_chip_state(const Value& changes) {
  using Err = std::unexpected<std::string>;
  const json::Object* entries = changes.if_object();
  if (entries == nullptr) return Err("칩 상태는 {id: 값} 객체여야 해요");
  if (entries->empty()) return Err("바꿀 칩이 없어요");
  if (entries->size() > max_changes) return Err(fill("한 번에 {}개까지 바꿀 수 있어요", {num(max_changes)}));
  for (const auto& [id, v] : *entries) {
    if (!is_chip_id(id)) return Err(fill("칩 id 가 맞지 않아요: `{}`", {id}));
    const std::string* s = v.if_string();
    const bool fits = v.is_null() || v.is_bool() ||
                      (s != nullptr && text::char_count(*s) <= max_value_chars && !has_control(*s));
    if (!fits) return Err(fill("{} 값은 참거짓이나 {}자 이하 글이어야 해요", {id, num(max_value_chars)}));
  }
  return {};
}

std::optional<Value> merge_chip_state(const Value& state, std::string_view thread_id, const json::Object& changes,
                                      std::int64_t now_ms) {
  json::Object next = state.is_object() ? state.as_object() : json::Object{};
  json::Object entry;
  if (auto it = next.find(thread_id); it != next.end() && it->second.is_object()) entry = it->second.as_object();
  const json::Object before = entry;
  for (const auto& [id, v] : changes) {
    if (v.is_null())
      entry.erase(id);
    else
      entry.insert_or_assign(id, v);
  }
  if (entry == before) return std::nullopt;

  entry.erase("_at");
  if (entry.empty()) {
    if (auto it = next.find(thread_id); it != next.end()) next.erase(it);
  } else {
    entry.insert_or_assign("_at", Value(static_cast<long long>(now_ms)));
    next.insert_or_assign(std::string(thread_id), Value(std::move(entry)));
  }
  while (next.size() > max_threads) next.erase(oldest_by_at(next));
  return Value(std::move(next));
}

json::Object::const_iterator oldest_by_at(const json::Object& state) {
  auto oldest = state.begin();
  std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
  for (auto it = state.begin(); it != state.end(); ++it) {
    const std::int64_t at = at_of(it->second);
    if (it == state.begin() || at < smallest) {
      smallest = at;
      oldest = it;
    }
  }
  return oldest;
}

}  // namespace tavrel::domain::composer
