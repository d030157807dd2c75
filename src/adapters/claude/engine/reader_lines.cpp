// Reading single facts out of the program's stream-JSON lines.
#include <cmath>
#include <limits>

#include "adapters/claude/engine/reader.hpp"
#include "domain/transcript/tool_line.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::claude_cli_engine::reader {
namespace {

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

std::string_view text_of(const json::Value& v, std::string_view key) {
  const std::string* s = string_at(v, key);
  return s ? std::string_view(*s) : std::string_view();
}

// "/a/b/c" of nested objects.
const json::Value* at_path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* cur = &v;
  for (std::string_view k : keys) {
    cur = cur->find(k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

bool is_true(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

bool top_level(const json::Value& line) {
  const json::Value* p = line.find("parent_tool_use_id");
  return p == nullptr || p->is_null();
}

bool is_type(const json::Value& line, std::string_view type) { return text_of(line, "type") == type; }

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > i64_max - b) return i64_max;
  if (b < 0 && a < i64_min - b) return i64_min;
  return a + b;
}

// A token count: 0 when missing, not a whole number or beyond the signed 64-bit range.
std::int64_t count(const json::Value& usage, std::string_view key) {
  const json::Value* m = usage.find(key);
  if (m == nullptr) return 0;
  return m->as_i64().value_or(0);
}

std::int64_t saturate(double d) {
  if (d >= 9223372036854775807.0) return i64_max;
  if (d <= -9223372036854775808.0) return i64_min;
  return static_cast<std::int64_t>(d);
}

// resetsAt: seconds, or milliseconds when above 100,000,000,000.
std::optional<std::int64_t> reset_time(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  std::int64_t t = saturate(std::trunc(*v->as_f64()));
  if (t > 100'000'000'000) t /= 1000;
  return t;
}

// The text of a tool result's "content".
std::string result_content(const json::Value* content) {
  if (content == nullptr) return {};
  if (const std::string* s = content->if_string()) return *s;
  if (const json::Array* list = content->if_array()) {
    std::string out;
    bool first = true;
    for (const json::Value& e : *list) {
      const std::string* t = string_at(e, "text");
      if (t == nullptr) continue;
      if (!first) out += "\n";
      first = false;
      out += *t;
    }
    return out;
  }
  return json::write(*content);
}

bool starts_stop_hook(std::string_view text) { return text::trim_start(text).starts_with("Stop hook feedback:"); }

bool stop_hook(const json::Value& line) {
  if (!is_type(line, "user") || !top_level(line)) return false;
  const json::Value* content = at_path(line, {"message", "content"});
  if (content == nullptr) return false;
  if (const std::string* s = content->if_string()) return starts_stop_hook(*s);
  if (const json::Array* items = content->if_array()) {
    for (const json::Value& item : *items) {
      if (text_of(item, "type") != "text") continue;
      if (const std::string* t = string_at(item, "text"); t && starts_stop_hook(*t)) return true;
    }
  }
  return false;
}

std::optional<std::string> text_piece(const json::Value& line) {
  if (!is_type(line, "stream_event") || !top_level(line)) return std::nullopt;
  const json::Value* event = line.find("event");
  if (event == nullptr || text_of(*event, "type") != "content_block_delta") return std::nullopt;
  const json::Value* delta = event->find("delta");
  if (delta == nullptr || text_of(*delta, "type") != "text_delta") return std::nullopt;
  const std::string* t = string_at(*delta, "text");
  if (t == nullptr || t->empty()) return std::nullopt;
  return *t;
}

std::vector<LineItem> items(const json::Value& line) {
  std::vector<LineItem> out;
  if (!top_level(line)) return out;
  const bool assistant = is_type(line, "assistant");
  const bool user = is_type(line, "user");
  if (!assistant && !user) return out;
  const json::Value* content = at_path(line, {"message", "content"});
  if (content == nullptr || !content->is_array()) return out;
  for (const json::Value& item : content->as_array()) {
    const std::string_view type = text_of(item, "type");
    if (assistant && type == "text") {
      if (const std::string* t = string_at(item, "text"); t && !t->empty()) {
        out.push_back({LineItem::Kind::text_block, *t});
      }
    } else if (assistant && type == "tool_use") {
      const std::string* name = string_at(item, "name");
      out.push_back({LineItem::Kind::tool_line,
                     domain::summarize_tool_use(name ? std::string_view(*name) : "도구", item.find("input"))});
    } else if (user && type == "tool_result") {
      if (auto summary = domain::summarize_tool_result(result_content(item.find("content")),
                                                           is_true(item, "is_error"))) {
        out.push_back({LineItem::Kind::tool_line, std::move(*summary)});
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> session_id(const json::Value& line) {
  if (!is_type(line, "system") || text_of(line, "subtype") != "init") return std::nullopt;
  if (const std::string* s = string_at(line, "session_id")) return *s;
  return std::nullopt;
}

std::optional<std::string> model(const json::Value& line) {
  if (!is_type(line, "system") || text_of(line, "subtype") != "init") return std::nullopt;
  if (const std::string* s = string_at(line, "model")) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> context_tokens(const json::Value& line) {
  if (!is_type(line, "assistant") || !top_level(line)) return std::nullopt;
  const json::Value* usage = at_path(line, {"message", "usage"});
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  std::int64_t sum = 0;
  for (auto key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens", "output_tokens"}) {
    sum = add_sat(sum, count(*usage, key));
  }
  if (sum <= 0) return std::nullopt;
  return sum;
}

std::optional<domain::Usage> result_usage(const json::Value& line) {
  if (!is_type(line, "result")) return std::nullopt;
  const json::Value* usage = line.find("usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  domain::Usage u;
  const std::int64_t cache_read = count(*usage, "cache_read_input_tokens");
  u.input = add_sat(add_sat(count(*usage, "input_tokens"), count(*usage, "cache_creation_input_tokens")), cache_read);
  u.cached = cache_read;
  u.output = count(*usage, "output_tokens");
  if (add_sat(u.input, u.output) <= 0) return std::nullopt;
  if (const json::Value* cost = line.find("total_cost_usd"); cost && cost->is_number()) {
    u.cost_micros = saturate(std::round(*cost->as_f64() * 1'000'000.0));
  }
  if (const json::Value* turns = line.find("num_turns")) {
    if (auto n = turns->as_i64()) u.tool_turns = *n;
  }
  return u;
}

std::optional<std::string> result_text(const json::Value& line) {
  if (!is_type(line, "result")) return std::nullopt;
  std::string out(text_of(line, "result"));
  if (const json::Value* errors = line.find("errors"); errors && errors->is_array()) {
    for (const json::Value& e : errors->as_array()) {
      if (const std::string* t = e.if_string()) out += "\n" + *t;
    }
  }
  return out;
}

std::optional<bool> result_ok(const json::Value& line) {
  if (!is_type(line, "result")) return std::nullopt;
  return !is_true(line, "is_error");
}

bool session_lost(const json::Value& line) {
  if (!is_type(line, "result")) return false;
  if (session_lost_text(text_of(line, "result"))) return true;
  if (const json::Value* errors = line.find("errors"); errors && errors->is_array()) {
    for (const json::Value& e : errors->as_array()) {
      if (const std::string* t = e.if_string(); t && session_lost_text(*t)) return true;
    }
  }
  return false;
}

std::optional<std::int64_t> rate_limit_reset(const json::Value& line) {
  if (!is_type(line, "rate_limit_event")) return std::nullopt;
  const json::Value* info = line.find("rate_limit_info");
  if (info == nullptr || text_of(*info, "status") != "rejected") return std::nullopt;
  return reset_time(info->find("resetsAt"));
}

std::optional<domain::UsageWindow> usage_window(std::string name, const json::Value& window) {
  const json::Value* utilization = window.find("utilization");
  if (utilization == nullptr || !utilization->is_number()) return std::nullopt;
  const double pct = std::round(*utilization->as_f64() * 100.0);
  domain::UsageWindow w;
  w.name = std::move(name);
  w.used_pct = static_cast<std::uint8_t>(pct <= 0 ? 0 : pct >= 100 ? 100 : pct);
  w.resets_at = reset_time(window.find("resetsAt"));
  return w;
}

std::optional<std::vector<domain::UsageWindow>> rate_limit_windows(const json::Value& line) {
  if (!is_type(line, "rate_limit_event")) return std::nullopt;
  const json::Value* info = line.find("rate_limit_info");
  if (info == nullptr) return std::nullopt;
  std::vector<domain::UsageWindow> out;
  if (const json::Value* unified = info->find("unifiedWindows"); unified && unified->is_object()) {
    for (const auto& [name, window] : unified->as_object()) {  // keys in ascending byte order
      if (auto w = usage_window(name, window)) out.push_back(std::move(*w));
    }
  }
  if (out.empty()) {
    if (const std::string* kind = string_at(*info, "rateLimitType")) {
      if (auto w = usage_window(*kind, *info)) out.push_back(std::move(*w));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

ParsedLine parse_line(const json::Value& line) {
  ParsedLine p;
  p.type = std::string(text_of(line, "type"));
  p.subtype = std::string(text_of(line, "subtype"));
  p.is_error = is_true(line, "is_error");
  if (p.type == "system" && p.subtype == "background_tasks_changed") {
    const json::Value* tasks = line.find("tasks");
    p.background_tasks = tasks && tasks->is_array() ? tasks->as_array().size() : 0;
    return p;
  }
  p.facts.text_piece = text_piece(line);
  p.facts.stop_hook = stop_hook(line);
  p.facts.session_id = session_id(line);
  p.facts.model = model(line);
  p.facts.context_tokens = context_tokens(line);
  p.facts.usage = result_usage(line);
  p.facts.items = items(line);
  if (p.type == "result") {
    p.result_text = *result_text(line);
    p.session_lost = session_lost(line);
  }
  p.rate_limit_reset = rate_limit_reset(line);
  p.rate_limit_windows = rate_limit_windows(line);
  if (p.type == "control_response") {
    if (const json::Value* response = line.find("response"); response && response->is_object()) {
      if (const std::string* id = string_at(*response, "request_id")) p.control_request_id = *id;
      // The answer's own fields sit in its "response"; a "still_queued" beside the request id is read too.
      const json::Value* body = response->find("response");
      const json::Value* queued = body && body->is_object() ? body->find("still_queued") : nullptr;
      if (queued == nullptr) queued = response->find("still_queued");
      if (queued && queued->is_array()) p.still_queued = queued->as_array().size();
    }
  }
  return p;
}

std::optional<ParsedLine> read_line(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return parse_line(*value);
}

}  // namespace tavrel::adapters::claude_cli_engine::reader
