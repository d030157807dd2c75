// The typed records the routes read from request bodies and query strings. The first byte picks the record, the
// rest is the body (or the query); a record that reads is written back and must read again. The context file
// view's path, once its query reads, goes on through the view's path guard (adapters/context/path_guard.hpp) over
// the roots of a home and a work folder that do not exist (so that the judgement does not depend on the machine's
// files): a path judged holds no ".." part, a path shown lies under a root and is no credential file, and the
// credential test does not see ASCII letter case.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/api/attachments/records.hpp"
#include "adapters/api/cards/records.hpp"
#include "adapters/api/console/records.hpp"
#include "adapters/api/context/records.hpp"
#include "adapters/api/events/records.hpp"
#include "adapters/api/fleet/admin_records.hpp"
#include "adapters/api/fleet/call_records.hpp"
#include "adapters/api/fleet/claim_records.hpp"
#include "adapters/api/host/power_records.hpp"
#include "adapters/api/host/records.hpp"
#include "adapters/api/host/screen_records.hpp"
#include "adapters/api/host/usage_records.hpp"
#include "adapters/api/onboarding/marks_records.hpp"
#include "adapters/api/onboarding/records.hpp"
#include "adapters/api/terminal/records.hpp"
#include "adapters/api/threads/records.hpp"
#include "adapters/calendar/kg_records.hpp"
#include "adapters/context/path_guard.hpp"
#include "adapters/host/adb_records.hpp"
#include "domain/marks/display_json.hpp"
#include "domain/marks/workspace_json.hpp"
#include "domain/surface/surface_json.hpp"
#include "quiet_log.hpp"
#include "support/core/json/http.hpp"
#include "support/core/text.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::adapters;

template <class T>
void body(std::string_view text) {
  auto read = json::read_json_body<T>("application/json", text);
  if (!read) return;
  // What reads is written back as text that reads again.
  if (!json::from_json_text<T>(json::to_json_text(*read))) __builtin_trap();
}

template <class T>
void query(std::string_view text) {
  (void)json::read_query<T>(text);
}

void context_file(std::string_view text) {
  auto read = json::read_query<http_context::Open>(text);
  if (!read) return;
  static const std::vector<std::filesystem::path> roots = [] {
    context::ContextSettings settings;
    settings.home = "/tavrel-fuzz-home";
    settings.work_dir = "/tavrel-fuzz-work";
    return context::allowed_roots(settings);
  }();
  const auto resolved = context::resolve_request(read->path);
  if (read->path.find('\0') != std::string::npos && resolved) __builtin_trap();
  if (!resolved) return;
  if (std::ranges::any_of(*resolved, [](const std::filesystem::path& part) { return part == ".."; })) __builtin_trap();
  const bool credential = context::is_credential(*resolved);
  std::string upper = resolved->string();
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (context::is_credential(text::to_ascii_lower(resolved->string())) != credential ||
      context::is_credential(upper) != credential) {
    __builtin_trap();
  }
  (void)context::leads_to_credential(*resolved);
  if (context::may_show(*resolved, roots)) {
    if (credential) __builtin_trap();
    const std::string shown = resolved->string();
    if (std::ranges::none_of(roots, [&](const std::filesystem::path& root) { return shown.starts_with(root.string()); }))
      __builtin_trap();
  }
}

using Reader = void (*)(std::string_view);
const Reader readers[] = {
    body<http_threads::SendBody>,
    body<http_threads::RenameBody>,
    body<http_cards::SwipeBody>,
    body<http_attachments::ClaimBody>,
    body<http_onboarding::OnboardingBody>,
    body<domain::DisplayUpdate>,
    body<std::vector<domain::Workspace>>,
    body<domain::Surface>,
    body<domain::SurfaceQuery>,
    body<http_terminal::OpenBody>,
    body<http_terminal::RenameBody>,
    body<http_fleet::call::Call>,
    body<http_fleet::claim::ClaimReq>,
    body<http_fleet::claim::Cordon>,
    body<http_fleet::admin::EnrollReq>,
    body<http_fleet::admin::GrantReq>,
    body<http_fleet::admin::LabelReq>,
    body<http_fleet::admin::DrainReq>,
    body<http_fleet::admin::DesiredReq>,
    body<http_power::PowerReq>,
    body<http_screen::TypeBody>,
    body<http_screen::KeyBody>,
    body<http_screen::ClickBody>,
    body<host::AdbDoor>,
    body<kg::Decision>,
    query<http_threads::ListQuery>,
    query<http_threads::MessagesQuery>,
    query<http_threads::SearchQuery>,
    query<http_events::EventsQuery>,
    query<http_cards::ListQuery>,
    query<http_attachments::TokenQuery>,
    query<http_terminal::EventsQuery>,
    query<http_terminal::WsQuery>,
    query<http_marks::WsQuery>,
    query<http_fleet::claim::AuditQuery>,
    query<http_screen::ScreenQuery>,
    query<http_usage::UsageQuery>,
    query<http_api::FilesQuery>,
    context_file,
    query<host::ListQuery>,
    query<kg::InboxQuery>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto pick = static_cast<std::size_t>(data[0]) % std::size(readers);
  readers[pick](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
