#include "app/onboarding/marks.hpp"

#include <algorithm>
#include <variant>

#include "app/chat/service.hpp"
#include "app/onboarding/channels.hpp"
#include "domain/marks/composer.hpp"
#include "domain/marks/display.hpp"
#include "domain/marks/stored.hpp"
#include "domain/marks/tabs.hpp"
#include "domain/marks/workspace_json.hpp"
#include "support/async/async_mutex.hpp"
#include "support/core/json/record.hpp"
#include "support/core/log.hpp"

namespace tavrel::app::onboarding {
namespace {

// Tab changes take turns: each reads the tabs and the threads on them and writes from what it read, so two at once
// would each move threads by a list the other replaces.
async::AsyncMutex& tabs_lock() {
  static async::AsyncMutex lock;
  return lock;
}

constexpr std::string_view kTarget = "tavrel_server::app::onboarding::marks";

using json::Value;
using domain::marks::parse_json;

std::string rev_field(std::optional<std::int64_t> rev) { return rev ? std::to_string(*rev) : std::string("-"); }

std::string list_field(const std::vector<std::string>& items) { return json::write(json::to_value(items)); }

bool holds_workspace(const std::vector<domain::Workspace>& list, std::string_view id) {
  return std::ranges::any_of(list, [&](const domain::Workspace& w) { return w.id == id; });
}

// The values of one thread in a chip state; an empty object when it has none.
Value thread_chip_values(const Value& state, std::string_view thread_id) {
  const Value* entry = state.find(thread_id);
  return entry != nullptr ? *entry : Value::object();
}

}  // namespace

std::shared_ptr<ChipWrites> new_chip_writes() { return std::make_shared<ChipWrites>(); }

boost::asio::awaitable<Result<std::pair<std::vector<domain::Workspace>, std::int64_t>>> read_workspaces(
    ChatService& chat) {
  auto stored = co_await chat.pref_with_rev("workspaces");
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::pair{domain::workspace::default_list(), std::int64_t{0}};
  co_return std::pair{domain::workspace::parse_list((*stored)->first), (*stored)->second};
}

boost::asio::awaitable<Result<std::pair<Value, std::int64_t>>> read_composer(ChatService& chat) {
  auto stored = co_await chat.pref_with_rev("composer");
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::pair{domain::composer::builtin(), std::int64_t{0}};
  co_return std::pair{domain::composer::load((*stored)->first), (*stored)->second};
}

boost::asio::awaitable<Result<std::pair<Value, std::int64_t>>> read_thread_chips(ChatService& chat) {
  auto stored = co_await chat.pref_with_rev("thread_chips");
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::pair{Value::object(), std::int64_t{0}};
  co_return std::pair{parse_json((*stored)->first).value_or(Value::object()), (*stored)->second};
}

boost::asio::awaitable<Result<MarksView>> marks_view(ChatService& chat, const ChannelList& channels,
                                                     const std::optional<std::string>& ws) {
  auto workspaces = co_await read_workspaces(chat);
  if (!workspaces) co_return fail(workspaces.error());
  MarksView view;
  view.workspaces = std::move(workspaces->first);
  view.workspaces_rev = workspaces->second;
  view.workspace = ws && holds_workspace(view.workspaces, *ws) ? *ws : std::string(domain::workspace::default_id);
  auto macros = co_await chat.pref_with_rev(domain::workspace::chip_set_key(view.workspace));
  if (!macros) co_return fail(macros.error());
  auto composer = co_await read_composer(chat);
  if (!composer) co_return fail(composer.error());
  auto chips = co_await read_thread_chips(chat);
  if (!chips) co_return fail(chips.error());
  auto tabs_now = co_await tabs(chat, channels);
  if (!tabs_now) co_return fail(tabs_now.error());

  if (*macros) {
    view.macros = parse_json((*macros)->first).value_or(Value());
    view.macros_rev = (*macros)->second;
  }
  view.composer = std::move(composer->first);
  view.composer_rev = composer->second;
  view.thread_chips = std::move(chips->first);
  view.tabs = std::move(*tabs_now);
  co_return view;
}

boost::asio::awaitable<Result<RevWrite<std::vector<domain::Workspace>>>> write_workspaces(
    ChatService& chat, std::vector<domain::Workspace> list, std::optional<std::int64_t> expected) {
  auto written = co_await chat.put_pref("workspaces", json::to_json_text(list), expected);
  if (!written) co_return fail(written.error());
  if (auto* ok = std::get_if<PrefWritten>(&*written)) {
    co_return RevWrite<std::vector<domain::Workspace>>{true, std::move(list), ok->rev};
  }
  const auto& conflict = std::get<PrefConflict>(*written);
  co_return RevWrite<std::vector<domain::Workspace>>{false, domain::workspace::parse_list(conflict.value),
                                                     conflict.rev};
}

boost::asio::awaitable<Result<std::optional<RevWrite<Value>>>> write_chip_set(ChatService& chat, std::string ws,
                                                                              const Value& macros,
                                                                              std::optional<std::int64_t> expected,
                                                                              std::string_view agent) {
  auto workspaces = co_await read_workspaces(chat);
  if (!workspaces) co_return fail(workspaces.error());
  if (!holds_workspace(workspaces->first, ws)) co_return std::nullopt;
  log::info(kTarget, "칩 한 벌을 쓴다",
            {{"ws", ws},
             {"rev", rev_field(expected)},
             {"count", macros.size()},
             {"names", list_field(domain::marks::chip_names(macros))},
             {"agent", std::string(agent)}});

  auto written = co_await chat.put_pref(domain::workspace::chip_set_key(ws), json::write(macros), expected);
  if (!written) co_return fail(written.error());
  if (auto* ok = std::get_if<PrefWritten>(&*written)) co_return RevWrite<Value>{true, macros, ok->rev};
  const auto& conflict = std::get<PrefConflict>(*written);
  co_return RevWrite<Value>{false, parse_json(conflict.value).value_or(Value()), conflict.rev};
}

boost::asio::awaitable<Result<RevWrite<Value>>> write_composer(ChatService& chat, Value definition,
                                                               std::optional<std::int64_t> expected,
                                                               std::string_view agent) {
  auto current = co_await read_composer(chat);
  if (!current) co_return fail(current.error());
  if ((!expected || *expected == current->second) && definition == current->first) {
    co_return RevWrite<Value>{true, std::move(current->first), current->second};
  }

  log::info(kTarget, "접두 칩 정의를 쓴다",
            {{"rev", rev_field(expected)},
             {"ids", list_field(domain::marks::chip_ids(definition))},
             {"agent", std::string(agent)}});
  auto written = co_await chat.put_pref("composer", json::write(definition), expected);
  if (!written) co_return fail(written.error());
  if (auto* ok = std::get_if<PrefWritten>(&*written)) co_return RevWrite<Value>{true, std::move(definition), ok->rev};
  const auto& conflict = std::get<PrefConflict>(*written);
  // A key never written reports the empty text, which loads as the built-in definition.
  co_return RevWrite<Value>{false, domain::composer::load(conflict.value), conflict.rev};
}

boost::asio::awaitable<Result<ChipChangeOutcome>> change_thread_chips(ChatService& chat, ChipWrites& writes,
                                                                      const std::string& thread_id,
                                                                      const json::Object& changes,
                                                                      const Clock& clock) {
  auto thread = co_await chat.thread(thread_id);
  if (!thread) co_return fail(thread.error());
  if (!*thread) co_return ChipChangeOutcome{ChipChange::thread_gone, Value()};

  auto done = [&](const Value& chips) {
    return ChipChangeOutcome{ChipChange::done, thread_chip_values(chips, thread_id)};
  };
  auto turn = co_await writes.turn.lock();
  std::optional<std::pair<Value, std::int64_t>> current = std::exchange(writes.last, std::nullopt);
  // A state remembered from this hub's last write may be stale: another hub on the same database may have
  // written since. A change finds out through the write's revision check; "nothing to change" is only true
  // once the stored revision is seen to be the remembered one.
  bool remembered = current.has_value();
  for (int attempt = 0; attempt < kChipWriteAttempts; ++attempt) {
    if (!current) {
      auto read = co_await read_thread_chips(chat);
      if (!read) co_return fail(read.error());
      current = std::move(*read);
    }
    auto merged = domain::composer::merge_chip_state(current->first, thread_id, changes, clock.now_ms());
    if (!merged && remembered) {
      remembered = false;
      auto stored = co_await chat.pref_with_rev("thread_chips");
      if (!stored) co_return fail(stored.error());
      const std::int64_t stored_rev = *stored ? (*stored)->second : 0;
      if (stored_rev != current->second) {
        current.emplace(*stored ? parse_json((*stored)->first).value_or(Value::object()) : Value::object(), stored_rev);
        continue;
      }
    }
    if (!merged) {
      ChipChangeOutcome unchanged = done(current->first);
      writes.last = std::move(current);
      co_return unchanged;
    }
    std::string text = json::write(*merged);
    if (text.size() > kMaxChipStateBytes) {
      writes.last = std::move(current);
      co_return ChipChangeOutcome{ChipChange::too_large, Value()};
    }
    // A key never written is expected at revision 0.
    auto written = co_await chat.put_pref("thread_chips", std::move(text), current->second);
    if (!written) co_return fail(written.error());
    if (const auto* ok = std::get_if<PrefWritten>(&*written)) {
      ChipChangeOutcome changed = done(*merged);
      writes.last.emplace(std::move(*merged), ok->rev);
      co_return changed;
    }
    // Someone else wrote first: go on from what the store holds now.
    auto& conflict = std::get<PrefConflict>(*written);
    current.emplace(parse_json(conflict.value).value_or(Value::object()), conflict.rev);
    remembered = false;
  }
  co_return ChipChangeOutcome{ChipChange::conflict, Value()};
}

boost::asio::awaitable<Result<std::vector<std::string>>> change_tabs(
    ChatService& chat, ChannelList& channels, const std::vector<std::string>& names,
    std::vector<std::pair<std::string, std::string>> renames) {
  std::vector<std::string> new_tabs = domain::display::clean_channels(names);

  auto turn = co_await tabs_lock().lock();
  auto old_tabs = co_await tabs(chat, channels);
  if (!old_tabs) co_return fail(old_tabs.error());
  const auto known = channels.names();
  auto merged = domain::display::merge_known_channels(known, *old_tabs, new_tabs);
  // The known channels, the threads' moves and the tabs are written in one transaction; the list in memory takes
  // the new names only once they are stored, so a change the store never took is written again by its retry.
  TabsWrite change;
  if (merged != known) change.prefs.emplace_back("channels", json::to_json_text(merged));

  const domain::display::TabMoves moves = domain::display::tab_moves(*old_tabs, new_tabs, std::move(renames));
  if (!moves.empty()) {
    auto threads = co_await chat.thread_store()->list_recent(kTabMoveScan);
    if (!threads) co_return fail(threads.error());
    for (const auto& thread : *threads) {
      if (!thread.marks.channel) continue;
      auto channel = domain::display::channel_move(moves, *thread.marks.channel);
      if (!channel) continue;
      std::optional<std::string> to;
      if (channel->kind == domain::Patch<std::string>::Kind::set) to = std::move(channel->value);
      if (to == thread.marks.channel) continue;
      change.channels.emplace_back(thread.id, std::move(to));
    }
  }
  change.prefs.emplace_back("tabs", json::to_json_text(new_tabs));

  if (auto r = co_await chat.write_tabs(std::move(change)); !r) co_return fail(r.error());
  if (merged != known) channels.set(merged);
  co_return new_tabs;
}

}  // namespace tavrel::app::onboarding
