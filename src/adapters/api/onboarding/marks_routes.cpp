#include "adapters/api/onboarding/marks_routes.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/api/onboarding/marks_records.hpp"
#include "adapters/api/threads/routes.hpp"
#include "app/chat/service.hpp"
#include "app/onboarding/channels.hpp"
#include "domain/chat/thread_json.hpp"
#include "domain/marks/composer.hpp"
#include "domain/marks/display.hpp"
#include "domain/marks/tabs.hpp"
#include "support/async/async_mutex.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_marks {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http_marks";

using http::Response;
using json::Value;

constexpr auto refused = http_api::refuse_chat_request;

// A store failure: 500 with its own text.
Response failed(const Error& error) { return http_api::json_error(500, error.text); }

using http_api::value_answer;

Value rev_value(std::int64_t rev) { return Value(static_cast<long long>(rev)); }

Value text_list(const std::vector<std::string>& names) { return json::to_value(names); }

std::string rev_field(std::optional<std::int64_t> rev) { return rev ? std::to_string(*rev) : std::string("-"); }

std::string list_field(const std::vector<std::string>& items) { return json::write(json::to_value(items)); }

std::string path_value(const http::PathParams& path, std::string_view name) { return std::string(path.get(name)); }

// The member of a body read as a list record; none when it is missing, no array or of another form.
template <class List>
std::optional<List> member_as(const Value& body, std::string_view key) {
  const Value* member = body.find(key);
  if (member == nullptr || !member->is_array()) return std::nullopt;
  auto read = json::from_value<List>(*member);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The values of one thread in a chip state; an empty object when it has none.
Value thread_chip_values(const Value& state, std::string_view thread_id) {
  const Value* entry = state.find(thread_id);
  return entry != nullptr ? *entry : Value::object();
}

}  // namespace

std::optional<std::int64_t> expected_rev(const Value& body) {
  const Value* rev = body.find("rev");
  if (rev == nullptr || !rev->is_integer()) return std::nullopt;
  return rev->as_i64();
}

std::optional<Value> parse_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string log_agent(const http::Request& request) {
  auto agent = request.headers.get("user-agent");
  if (!agent) return "-";
  const bool plain = std::ranges::all_of(*agent, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  return plain ? std::string(*agent) : std::string("-");
}

std::vector<std::string> chip_names(const Value& macros) {
  std::vector<std::string> names;
  if (const json::Array* chips = macros.if_array()) {
    for (const auto& chip : *chips)
      if (const std::string* name = chip.get("이름").if_string()) names.push_back(*name);
  }
  return names;
}

std::vector<std::string> chip_ids(const Value& definition) {
  std::vector<std::string> ids;
  if (const json::Array* chips = definition.get("chips").if_array()) {
    for (const auto& chip : *chips)
      if (const std::string* id = chip.get("id").if_string()) ids.push_back(*id);
  }
  return ids;
}

boost::asio::awaitable<Result<std::pair<std::vector<domain::Workspace>, std::int64_t>>> read_workspaces(
    app::ChatService& chat) {
  auto stored = co_await chat.pref_with_rev("workspaces");
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::pair{domain::workspace::default_list(), std::int64_t{0}};
  co_return std::pair{domain::workspace::parse_list((*stored)->first), (*stored)->second};
}

boost::asio::awaitable<Result<std::pair<Value, std::int64_t>>> read_composer(app::ChatService& chat) {
  auto stored = co_await chat.pref_with_rev("composer");
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::pair{domain::composer::builtin(), std::int64_t{0}};
  co_return std::pair{domain::composer::load((*stored)->first), (*stored)->second};
}

boost::asio::awaitable<Result<std::pair<Value, std::int64_t>>> read_thread_chips(app::ChatService& chat) {
  auto stored = co_await chat.pref_with_rev("thread_chips");
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::pair{Value::object(), std::int64_t{0}};
  co_return std::pair{parse_json((*stored)->first).value_or(Value::object()), (*stored)->second};
}

// ---- the preferences answer ----

boost::asio::awaitable<Response> get_prefs(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  auto query = http_api::read_query<WsQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  app::ChatService& chat = *state.chat;

  auto workspaces = co_await read_workspaces(chat);
  if (!workspaces) co_return failed(workspaces.error());
  const auto& [list, workspaces_rev] = *workspaces;
  std::string selected(domain::workspace::default_id);
  if (query->ws && std::ranges::any_of(list, [&](const domain::Workspace& w) { return w.id == *query->ws; })) {
    selected = *query->ws;
  }
  auto macros = co_await chat.pref_with_rev(domain::workspace::chip_set_key(selected));
  if (!macros) co_return failed(macros.error());
  auto composer = co_await read_composer(chat);
  if (!composer) co_return failed(composer.error());
  auto chips = co_await read_thread_chips(chat);
  if (!chips) co_return failed(chips.error());
  auto tabs = co_await app::onboarding::tabs(chat, *state.channels);
  if (!tabs) co_return failed(tabs.error());

  Value stored_macros = *macros ? parse_json((*macros)->first).value_or(Value()) : Value();
  co_return value_answer(200, Value::object({
                                  {"channels", text_list(state.channels->names())},
                                  {"composer", std::move(composer->first)},
                                  {"composer_rev", rev_value(composer->second)},
                                  {"macros", std::move(stored_macros)},
                                  {"rev", rev_value(*macros ? (*macros)->second : 0)},
                                  {"tabs", text_list(*tabs)},
                                  {"thread_chips", std::move(chips->first)},
                                  {"workspace", selected},
                                  {"workspaces", json::to_value(list)},
                                  {"workspaces_rev", rev_value(workspaces_rev)},
                              }));
}

// ---- workspaces ----

boost::asio::awaitable<Response> put_workspaces(const http_api::ApiState& state, http::Request& request,
                                                const http::PathParams&) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  auto entries = member_as<std::vector<domain::Workspace>>(*body, "workspaces");
  if (!entries) co_return http_api::json_error(400, "workspaces 는 {id,name} 배열이어야 해요");
  auto checked = domain::workspace::validate_list(*entries);
  if (!checked) co_return http_api::json_error(400, checked.error());

  auto written = co_await state.chat->put_pref("workspaces", json::to_json_text(*checked), expected_rev(*body));
  if (!written) co_return failed(written.error());
  if (auto* ok = std::get_if<app::PrefWritten>(&*written)) {
    co_return value_answer(200, Value::object({{"rev", rev_value(ok->rev)}, {"workspaces", json::to_value(*checked)}}));
  }
  const auto& conflict = std::get<app::PrefConflict>(*written);
  co_return value_answer(409, Value::object({
                                  {"error", kRevConflict},
                                  {"rev", rev_value(conflict.rev)},
                                  {"workspaces", json::to_value(domain::workspace::parse_list(conflict.value))},
                              }));
}

// ---- chip sets ----

boost::asio::awaitable<Response> put_prefs(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams&) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  const Value* macros = body->find("macros");
  if (macros == nullptr) co_return http_api::json_error(400, "macros 가 없어요");
  if (!macros->is_array()) co_return http_api::json_error(400, "macros 는 배열이어야 해요");
  const std::string* ws_given = body->get("ws").if_string();
  const std::string ws = ws_given ? *ws_given : std::string(domain::workspace::default_id);

  auto workspaces = co_await read_workspaces(*state.chat);
  if (!workspaces) co_return failed(workspaces.error());
  if (std::ranges::none_of(workspaces->first, [&](const domain::Workspace& w) { return w.id == ws; })) {
    co_return http_api::json_error(404, "워크스페이스 `" + ws + "` 가 없어요");
  }
  const auto rev = expected_rev(*body);
  log::info(kTarget, "칩 한 벌을 쓴다",
            {{"ws", ws},
             {"rev", rev_field(rev)},
             {"count", macros->size()},
             {"names", list_field(chip_names(*macros))},
             {"agent", log_agent(request)}});

  auto written = co_await state.chat->put_pref(domain::workspace::chip_set_key(ws), json::write(*macros), rev);
  if (!written) co_return failed(written.error());
  if (auto* ok = std::get_if<app::PrefWritten>(&*written)) {
    co_return value_answer(200, Value::object({
                                    {"channels", text_list(state.channels->names())},
                                    {"macros", *macros},
                                    {"rev", rev_value(ok->rev)},
                                    {"workspace", ws},
                                }));
  }
  const auto& conflict = std::get<app::PrefConflict>(*written);
  co_return value_answer(409, Value::object({
                                  {"error", kRevConflict},
                                  {"macros", parse_json(conflict.value).value_or(Value())},
                                  {"rev", rev_value(conflict.rev)},
                                  {"workspace", ws},
                              }));
}

// ---- composer definition ----

boost::asio::awaitable<Response> put_composer(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams&) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  const Value* given = body->is_object() ? body->find("composer") : nullptr;
  Value definition = domain::composer::builtin();
  if (given != nullptr && !given->is_null()) {
    auto checked = domain::composer::validate_definition(*given);
    if (!checked) co_return http_api::json_error(400, checked.error());
    definition = std::move(*checked);
  }
  auto current = co_await read_composer(*state.chat);
  if (!current) co_return failed(current.error());
  const auto rev = expected_rev(*body);
  if ((!rev || *rev == current->second) && definition == current->first) {
    co_return value_answer(200, Value::object({{"composer", std::move(current->first)}, {"rev", rev_value(current->second)}}));
  }

  log::info(kTarget, "접두 칩 정의를 쓴다",
            {{"rev", rev_field(rev)}, {"ids", list_field(chip_ids(definition))}, {"agent", log_agent(request)}});
  auto written = co_await state.chat->put_pref("composer", json::write(definition), rev);
  if (!written) co_return failed(written.error());
  if (auto* ok = std::get_if<app::PrefWritten>(&*written)) {
    co_return value_answer(200, Value::object({{"composer", std::move(definition)}, {"rev", rev_value(ok->rev)}}));
  }
  const auto& conflict = std::get<app::PrefConflict>(*written);
  // A key never written reports the empty text, which loads as the built-in definition.
  co_return value_answer(409, Value::object({
                                  {"composer", domain::composer::load(conflict.value)},
                                  {"error", kRevConflict},
                                  {"rev", rev_value(conflict.rev)},
                              }));
}

// ---- thread chips ----

std::shared_ptr<ChipWrites> new_chip_writes() { return std::make_shared<ChipWrites>(); }

boost::asio::awaitable<Response> patch_chips(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::string thread_id = path_value(path, "id");

  if (auto checked = domain::composer::validate_chip_state(*body); !checked) {
    co_return http_api::json_error(400, checked.error());
  }
  auto thread = co_await state.chat->thread(thread_id);
  if (!thread) co_return failed(thread.error());
  if (!*thread) co_return http_api::json_error(404, http_threads::kThreadGone);

  auto answer = [&](const Value& chips) {
    return value_answer(200, Value::object({{"chips", thread_chip_values(chips, thread_id)}, {"thread_id", thread_id}}));
  };
  // Chip changes of this hub's own clients take turns, so they never refuse each other; the revision check
  // and its attempts remain for writers outside this turn.
  ChipWrites& writes = *state.chip_writes;
  auto turn = co_await writes.turn.lock();
  std::optional<std::pair<Value, std::int64_t>> current = std::exchange(writes.last, std::nullopt);
  // A state remembered from this hub's last write may be stale: another hub on the same database may have
  // written since. A change finds out through the write's revision check; "nothing to change" is only true
  // once the stored revision is seen to be the remembered one.
  bool remembered = current.has_value();
  for (int attempt = 0; attempt < kChipWriteAttempts; ++attempt) {
    if (!current) {
      auto read = co_await read_thread_chips(*state.chat);
      if (!read) co_return failed(read.error());
      current = std::move(*read);
    }
    auto merged = domain::composer::merge_chip_state(current->first, thread_id, body->as_object(), state.now_ms());
    if (!merged && remembered) {
      remembered = false;
      auto stored = co_await state.chat->pref_with_rev("thread_chips");
      if (!stored) co_return failed(stored.error());
      const std::int64_t stored_rev = *stored ? (*stored)->second : 0;
      if (stored_rev != current->second) {
        current.emplace(*stored ? parse_json((*stored)->first).value_or(Value::object()) : Value::object(), stored_rev);
        continue;
      }
    }
    if (!merged) {
      Response unchanged = answer(current->first);
      writes.last = std::move(current);
      co_return unchanged;
    }
    std::string text = json::write(*merged);
    if (text.size() > kMaxChipStateBytes) {
      writes.last = std::move(current);
      co_return http_api::json_error(413, kChipStateTooLarge);
    }
    // A key never written is expected at revision 0.
    auto written = co_await state.chat->put_pref("thread_chips", std::move(text), current->second);
    if (!written) co_return failed(written.error());
    if (const auto* done = std::get_if<app::PrefWritten>(&*written)) {
      Response changed = answer(*merged);
      writes.last.emplace(std::move(*merged), done->rev);
      co_return changed;
    }
    // Someone else wrote first: go on from what the store holds now.
    auto& conflict = std::get<app::PrefConflict>(*written);
    current.emplace(parse_json(conflict.value).value_or(Value::object()), conflict.rev);
    remembered = false;
  }
  co_return http_api::json_error(409, kChipsConflict);
}

// ---- thread marks ----

boost::asio::awaitable<Response> set_marks(const http_api::ApiState& state, http::Request& request,
                                           const http::PathParams& path) {
  auto body = http_api::read_json<domain::DisplayUpdate>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto updated = co_await state.chat->update_display(path_value(path, "id"), std::move(*body));
  if (!updated) co_return failed(updated.error());
  if (!*updated) co_return http_api::json_error(404, http_threads::kThreadGone);
  co_return value_answer(200, Value::object({{"thread", json::to_value(**updated)}}));
}

// ---- channel tabs ----

boost::asio::awaitable<Response> put_tabs(const http_api::ApiState& state, http::Request& request,
                                          const http::PathParams&) {
  auto body = http_api::read_json<Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  app::ChatService& chat = *state.chat;

  auto names = member_as<std::vector<std::string>>(*body, "tabs");
  if (!names) co_return http_api::json_error(400, "tabs 는 문자열 배열이어야 해요");
  std::vector<std::pair<std::string, std::string>> renames;
  if (const json::Object* rename = body->get("rename").if_object()) {
    for (const auto& [from, to] : *rename)
      if (const std::string* name = to.if_string()) renames.emplace_back(from, std::string(text::trim(*name)));
  }
  const std::vector<std::string> new_tabs = domain::display::clean_channels(*names);

  auto old_tabs = co_await app::onboarding::tabs(chat, *state.channels);
  if (!old_tabs) co_return failed(old_tabs.error());
  const auto known = state.channels->names();
  auto merged = domain::display::merge_known_channels(known, *old_tabs, new_tabs);
  if (merged != known) {
    // Installed first: a thread can only move to a channel the known list holds.
    state.channels->set(merged);
    if (auto r = co_await chat.set_pref("channels", json::to_json_text(merged)); !r) co_return failed(r.error());
  }

  auto in = [](const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
  };
  std::vector<std::string> removed;
  for (const auto& tab : *old_tabs)
    if (!in(new_tabs, tab)) removed.push_back(tab);
  std::erase_if(renames, [&](const auto& r) { return r.first == r.second || !in(new_tabs, r.second); });

  if (!removed.empty() || !renames.empty()) {
    auto threads = co_await chat.thread_store()->list_recent(kTabMoveScan);
    if (!threads) co_return failed(threads.error());
    for (const auto& thread : *threads) {
      if (!thread.marks.channel) continue;
      const std::string& channel = *thread.marks.channel;
      domain::DisplayUpdate move;
      auto rename = std::ranges::find_if(renames, [&](const auto& r) { return r.first == channel; });
      if (rename != renames.end()) {
        move.channel = domain::Patch<std::string>::set(rename->second);
      } else if (in(removed, channel)) {
        move.channel = domain::Patch<std::string>::clear();
      } else {
        continue;
      }
      if (auto r = co_await chat.update_display(thread.id, std::move(move)); !r) co_return failed(r.error());
    }
  }

  if (auto r = co_await chat.set_pref("tabs", json::to_json_text(new_tabs)); !r) co_return failed(r.error());
  co_return value_answer(200, Value::object({
                                  {"channels", text_list(state.channels->names())},
                                  {"tabs", text_list(new_tabs)},
                              }));
}

}  // namespace tavrel::adapters::http_marks
