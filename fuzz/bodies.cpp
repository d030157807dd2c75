// The request bodies the routes check by hand after the JSON reader: a composer definition, a thread's chip change
// (merged into a chip state), a workspace list, a tab change, a chip set, a browser-surface command and question
// (their target and address), a calendar event, and a fleet call's input (its own checks, the grant test and the
// target test). The first byte picks the body, the rest is its text. What a check accepts, it accepts again.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/api/fleet/call_records.hpp"
#include "adapters/api/onboarding/marks_records.hpp"
#include "adapters/api/onboarding/marks_routes.hpp"
#include "adapters/calendar/command.hpp"
#include "adapters/calendar/mapping.hpp"
#include "app/fleet/call.hpp"
#include "domain/fleet/node.hpp"
#include "domain/fleet/select.hpp"
#include "domain/marks/composer.hpp"
#include "domain/marks/display.hpp"
#include "domain/marks/stored.hpp"
#include "domain/marks/tabs.hpp"
#include "domain/marks/workspace.hpp"
#include "domain/surface/checks.hpp"
#include "domain/surface/surface_json.hpp"
#include "quiet_log.hpp"
#include "support/core/json/json.hpp"
#include "support/core/json/record.hpp"

namespace {

using namespace tavrel;
using json::Value;

constexpr std::int64_t kNow = 1'700'000'000'000;

void composer_definition(std::string_view text) {
  (void)domain::composer::load(std::string(text));
  auto body = json::parse(text);
  if (!body) return;
  auto checked = domain::composer::validate_definition(*body);
  if (!checked) return;
  (void)domain::marks::chip_ids(*checked);
  auto again = domain::composer::validate_definition(*checked);
  if (!again || !(*again == *checked)) __builtin_trap();
}

void chip_change(std::string_view text) {
  auto body = json::parse(text);
  if (!body) return;
  // The text as a stored chip state, changed by a fixed change of one thread.
  const Value fixed = Value::object({{"effort", "high"}});
  if (body->is_object()) {
    if (auto merged = domain::composer::merge_chip_state(*body, "t-stored", fixed.as_object(), kNow)) {
      if (!merged->as_object().empty()) (void)domain::composer::oldest_by_at(merged->as_object());
    }
  }
  if (!domain::composer::validate_chip_state(*body)) return;
  // The text as a change, merged into an empty state and into a state that holds it already.
  auto first = domain::composer::merge_chip_state(Value::object({}), "t1", body->as_object(), kNow);
  const Value state = first ? *first : Value::object({});
  (void)domain::composer::merge_chip_state(state, "t1", body->as_object(), kNow + 1);
  (void)domain::composer::merge_chip_state(state, "t2", body->as_object(), kNow + 2);
}

void workspace_list(std::string_view text) {
  (void)domain::workspace::parse_list(std::string(text));
  auto body = json::parse(text);
  if (!body) return;
  auto entries = adapters::http_marks::read_workspace_list(*body);
  if (!entries) return;
  auto checked = domain::workspace::validate_list(*entries);
  if (!checked) return;
  for (const auto& w : *checked) (void)domain::workspace::chip_set_key(w.id);
  // A list that passed is stored and read back as itself.
  if (domain::workspace::parse_list(json::to_json_text(*checked)) != *checked) __builtin_trap();
}

void tab_change(std::string_view text) {
  const std::vector<std::string> known = domain::display::built_in_channels();
  const std::vector<std::string> old_tabs = domain::display::tabs_of(std::string(text), known);
  auto body = json::parse(text);
  if (!body) return;
  auto change = adapters::http_marks::read_tab_change(*body);
  if (!change) return;
  const auto new_tabs = domain::display::clean_channels(change->tabs);
  (void)domain::display::merge_known_channels(known, old_tabs, new_tabs);
  const auto moves = domain::display::tab_moves(old_tabs, new_tabs, change->renames);
  for (const auto& channel : old_tabs) (void)domain::display::channel_move(moves, channel);
  for (const auto& [from, to] : change->renames) (void)domain::display::channel_move(moves, from);
}

void chip_set(std::string_view text) {
  auto body = json::parse(text);
  if (!body) return;
  (void)adapters::http_marks::expected_rev(*body);
  auto read = adapters::http_marks::read_chip_set(*body);
  if (!read) return;
  (void)domain::marks::chip_names(*read->macros);
  (void)domain::workspace::chip_set_key(read->ws);
}

void surface_command(std::string_view text) {
  (void)domain::surface::check_open_url(text);
  auto surface = json::from_json_text<domain::Surface>(text);
  if (!surface) return;
  const auto& command = std::get<domain::BrowserCommand>(*surface);
  if (const auto* open = std::get_if<domain::browser_command::Open>(&command)) {
    auto url = domain::surface::check_open_url(open->url);
    // A normalised address is normal already.
    if (url && domain::surface::check_open_url(*url).value_or("") != *url) __builtin_trap();
  }
}

void surface_question(std::string_view text) {
  auto query = json::from_json_text<domain::SurfaceQuery>(text);
  if (!query) return;
  auto checked = domain::surface::check_surface_target(std::move(*query));
  if (checked && !domain::surface::check_surface_target(*checked)) __builtin_trap();
}

void calendar_event(std::string_view text) {
  (void)adapters::calendar::valid_event_id(text);
  auto body = json::parse(text);
  if (!body) return;
  (void)adapters::google_calendar::event_body(*body, true);
  (void)adapters::google_calendar::event_body(*body, false);
}

void fleet_call(std::string_view text) {
  namespace fa = domain::fleet_access;
  auto call = json::from_json_text<app::fleet::Call>(text);
  if (!call) return;
  (void)domain::fleet::audit_summary(call->args);
  if (app::fleet::check_call_input(*call)) return;
  (void)app::fleet::answer_timeout_s(*call);
  (void)app::fleet::retry_hint(*call);
  (void)domain::fleet::is_interactive(call->verb, call->want.cluster);
  const fa::Grant grant{"fuzz", fa::Privilege::operate, {"node-a", "*"}, std::string(64, 'a'), kNow};
  (void)domain::fleet::grant_denial(grant, call->verb, call->want.cluster, call->want.endpoint.value_or(0),
                                    call->want.node);
  domain::fleet::LiveNode node;
  node.node = "node-a";
  node.os = "linux";
  node.caps = {"screen"};
  node.clusters = {"input.keyboard", "shell"};
  node.beat_ms = kNow;
  (void)domain::fleet::node_matches(node, call->want, &grant, kNow);
  (void)domain::fleet::hid_route(node, call->verb == fa::Verb::invoke, call->args);
}

using Reader = void (*)(std::string_view);
constexpr std::array<Reader, 9> readers = {composer_definition, chip_change,      workspace_list,
                                           tab_change,          chip_set,         surface_command,
                                           surface_question,    calendar_event,   fleet_call};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  readers[data[0] % readers.size()](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
