#include "adapters/http/guard/token_guard.hpp"

#include <algorithm>
#include <fstream>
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

std::shared_ptr<TokenMarks> TokenMarks::load(const std::filesystem::path& data_dir,
                                             const std::optional<std::string>& hub_token) {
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

  return std::make_shared<TokenMarks>(std::move(retired));
}

bool TokenMarks::is_retired(std::string_view token) const {
  if (token.size() < kMinRetiredLength) return false;
  auto mark = sha256_hex(token);
  return contains(retired_, mark);
}

void TokenMarks::note_refusal(RefusalKind kind, std::string_view address) {
  (kind == RefusalKind::retired_token ? retired_token_ : tunnel_master_).fetch_add(1);
  std::lock_guard lock(address_lock_);
  last_address_ = std::string(text::take_chars(address, 64));
}

RefusalStats TokenMarks::refusal_stats() const {
  RefusalStats s;
  s.retired_token = retired_token_.load();
  s.tunnel_master = tunnel_master_.load();
  std::lock_guard lock(address_lock_);
  s.last_address = last_address_;
  return s;
}

bool tunnel_master_enabled(const settings::EnvLookup& env) {
  auto v = settings::env_var("TAVREL_TUNNEL_MASTER", env);
  return v && *v == "1";
}

}  // namespace tavrel::adapters::token_guard
