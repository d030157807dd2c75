#include "adapters/host/chrome.hpp"

#include <algorithm>

#include "adapters/host/status.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::host::ChromeProfile)
TAVREL_JSON_DEFINE(tavrel::adapters::host::Profiles)

namespace tavrel::adapters::host {

std::optional<std::uint64_t> profile_number(std::string_view dir) {
  constexpr std::string_view prefix = "Profile ";
  if (!dir.starts_with(prefix)) return std::nullopt;
  return read_unsigned(dir.substr(prefix.size()));
}

std::vector<ChromeProfile> read_profiles(std::string_view local_state) {
  std::vector<ChromeProfile> out;
  auto doc = json::parse(local_state);
  if (!doc) return out;
  const auto* table = doc->get("profile").get("info_cache").if_object();
  if (!table) return out;
  for (const auto& [dir, entry] : *table) {
    const auto* name = entry.get("name").if_string();
    const auto* email = entry.get("user_name").if_string();
    out.push_back({dir, name ? *name : dir, email ? *email : std::string()});
  }
  std::stable_sort(out.begin(), out.end(), [](const ChromeProfile& a, const ChromeProfile& b) {
    auto na = profile_number(a.dir), nb = profile_number(b.dir);
    if (!na || !nb) return !na && nb;
    return *na < *nb;
  });
  return out;
}

}  // namespace tavrel::adapters::host
