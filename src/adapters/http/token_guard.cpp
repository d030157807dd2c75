#include "adapters/http/token_guard.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "domain/fleet/access.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/crypto.hpp"
#include "support/core/json/json.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::token_guard {
namespace {

namespace fa = domain::fleet_access;

struct Process {
  std::shared_mutex retired_lock;
  std::vector<std::string> retired;
  std::atomic<std::uint64_t> retired_token{0};
  std::atomic<std::uint64_t> tunnel_master{0};
  std::mutex address_lock;
  std::string last_address;
};

Process& process() {
  static Process p;
  return p;
}

// The texts of an array of texts; empty for anything else.
std::vector<std::string> text_list(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

json::Value as_array(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

void load_marks(const std::filesystem::path& data_dir, const std::optional<std::string>& hub_token) {
  const auto path = data_dir / kMarksFile;
  json::Value earlier;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      if (auto parsed = json::parse(buf.str())) earlier = std::move(*parsed);
    }
  }

  std::vector<std::string> current;
  if (hub_token) {
    current.push_back(sha256_hex(*hub_token));
    current.push_back(sha256_hex(fa::view_token(*hub_token, fa::kLegacyViewLabel)));
    current.push_back(sha256_hex(fa::view_token(*hub_token, fa::kViewLabel)));
  }

  auto retired = text_list(earlier.find("retired"));
  for (const auto& mark : text_list(earlier.find("current"))) {
    if (contains(current, mark) || contains(retired, mark)) continue;
    retired.push_back(mark);
  }
  std::erase_if(retired, [&](const std::string& m) { return contains(current, m); });
  if (retired.size() > kMaxRetired) retired.erase(retired.begin(), retired.end() - kMaxRetired);

  json::Value next = json::Value::object({{"current", as_array(current)}, {"retired", as_array(retired)}});
  if (next != earlier) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    // Rewritten through a sibling temporary file, so a crash mid-write never leaves a torn file behind.
    (void)write_json_state(path, json::write_pretty(next));
  }

  auto& p = process();
  std::unique_lock lock(p.retired_lock);
  p.retired = std::move(retired);
}

bool is_retired(std::string_view token) {
  if (token.size() < kMinRetiredLength) return false;
  auto mark = sha256_hex(token);
  auto& p = process();
  std::shared_lock lock(p.retired_lock);
  return std::any_of(p.retired.begin(), p.retired.end(), [&](const std::string& m) { return m == mark; });
}

void note_refusal(RefusalKind kind, std::string_view address) {
  auto& p = process();
  (kind == RefusalKind::retired_token ? p.retired_token : p.tunnel_master).fetch_add(1);
  std::lock_guard lock(p.address_lock);
  p.last_address = std::string(text::take_chars(address, 64));
}

RefusalStats refusal_stats() {
  auto& p = process();
  RefusalStats s;
  s.retired_token = p.retired_token.load();
  s.tunnel_master = p.tunnel_master.load();
  std::lock_guard lock(p.address_lock);
  s.last_address = p.last_address;
  return s;
}

bool tunnel_master_enabled(const settings::EnvLookup& env) {
  auto v = settings::env_var("TAVREL_TUNNEL_MASTER", env);
  return v && *v == "1";
}

}  // namespace tavrel::adapters::token_guard
