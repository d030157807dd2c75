// The typed records the routes read from request bodies and query strings. The first byte picks the record, the
// rest is the body (or the query); a record that reads is written back and must read again.
#include <cstdint>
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
#include "adapters/host/adb_records.hpp"
#include "domain/marks/display_json.hpp"
#include "domain/marks/workspace_json.hpp"
#include "domain/surface/surface_json.hpp"
#include "quiet_log.hpp"
#include "support/core/json/http.hpp"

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
    query<http_context::Open>,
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
