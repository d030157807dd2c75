#include "adapters/cards_collect/plan_cache.hpp"

#include "support/async/blocking.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/sha1.hpp"
#include "support/core/file_read.hpp"

namespace tavrel::adapters::cards_collect {

std::string plan_key(std::string_view model, std::string_view prompt) {
  std::string data(model);
  data += '\0';
  data += prompt;
  return crypto::sha1_hex(data);
}

std::filesystem::path plan_cache_path(const settings::EnvLookup& env) {
  const std::filesystem::path tail = std::filesystem::path(".tavrel") / "cards-plan-cache.json";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / tail;
  return tail;
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the top-level object member by member, keeping order and repeated keys; false on any fault.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool read(PlanEntries& out) {
    skip();
    if (!eat('{')) return false;
    skip();
    if (eat('}')) return rest_blank();
    for (;;) {
      skip();
      const std::size_t k0 = i_;
      if (!string_end()) return false;
      auto key = json::parse(s_.substr(k0, i_ - k0));
      if (!key || !key->is_string()) return false;
      skip();
      if (!eat(':')) return false;
      skip();
      const std::size_t v0 = i_;
      if (!value_end()) return false;
      auto value = json::parse(s_.substr(v0, i_ - v0));
      if (!value) return false;
      out.emplace_back(key->as_string(), std::move(*value));
      skip();
      if (eat(',')) continue;
      if (eat('}')) return rest_blank();
      return false;
    }
  }

 private:
  void skip() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool rest_blank() {
    skip();
    return i_ == s_.size();
  }
  // From an opening quote to just past its closing one.
  bool string_end() {
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '\\') ++i_;
      else if (c == '"') return true;
    }
    return false;
  }
  bool value_end() {
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '"') return string_end();
    if (s_[i_] == '{' || s_[i_] == '[') {
      int depth = 0;
      while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c == '"') {
          if (!string_end()) return false;
          continue;
        }
        ++i_;
        if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && !is_ws(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
    return i_ > start;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

PlanEntries load_plan_cache(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return {};
  return plan_cache_entries(*text);
}

PlanEntries plan_cache_entries(std::string_view text) {
  PlanEntries entries;
  if (!Scanner(text).read(entries)) return {};
  return entries;
}

const json::Value* find_plan(const PlanEntries& entries, std::string_view key) {
  for (auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string plan_cache_text(const PlanEntries& entries) {
  const std::size_t from = entries.size() > kPlanCacheLimit ? entries.size() - kPlanCacheLimit : 0;
  std::string out = "{";
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (i > from) out += ", ";
    json::append_quoted(out, entries[i].first);
    out += ": ";
    json::write(out, entries[i].second);
  }
  out += '}';
  return out;
}

void save_plan_cache(const std::filesystem::path& path, const PlanEntries& entries, const FileWritePause& pause) {
  (void)write_json_state(path, plan_cache_text(entries), 0644, pause);
}

async::AsyncMutex& plan_cache_lock() {
  static async::AsyncMutex lock;
  return lock;
}

boost::asio::awaitable<void> store_plan(std::filesystem::path path, std::string key, json::Value value,
                                        FileWritePause pause) {
  auto guard = co_await plan_cache_lock().lock();
  auto job = [path = std::move(path), key = std::move(key), value = std::move(value),
              pause = std::move(pause)]() mutable {
    PlanEntries entries = load_plan_cache(path);
    std::erase_if(entries, [&](const auto& e) { return e.first == key; });
    entries.emplace_back(std::move(key), std::move(value));
    save_plan_cache(path, entries, pause);
  };
  // To its end: a caller cancelled mid-write keeps the lock until the file is whole, so the next writer never
  // rewrites the same temporary file beside it.
  co_await async::on_blocking_pool_to_end(std::move(job));
}

}  // namespace tavrel::adapters::cards_collect
