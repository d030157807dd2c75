#include "app/onboarding/onboarding.hpp"

#include <utility>

#include "app/chat/service.hpp"
#include "domain/chat/event.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/thread.hpp"
#include "domain/marks/display.hpp"
#include "domain/marks/workspace.hpp"
#include "domain/starter/lists.hpp"
#include "domain/starter/office.hpp"
#include "support/async/async_mutex.hpp"
#include "support/core/json/record.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app::onboarding {
namespace {

using boost::asio::awaitable;
using json::Value;

// Two applies at once would each find no sample thread and make a set each.
async::AsyncMutex& apply_lock() {
  static async::AsyncMutex lock;
  return lock;
}

std::string ids_text(const std::vector<std::string>& ids) { return json::to_json_text(ids); }

// Sample number `index` as a thread record at time t: titled with the sample's title, idle, no channel.
domain::Thread sample_record(const domain::Sample& sample, std::int64_t t) {
  const std::string_view seed = sample.turns.empty() ? std::string_view(sample.title) : sample.turns.front().text;
  domain::Thread thread = domain::thread::new_thread(seed, t, new_id(), {});  // no known names: no channel
  thread.title = sample.title;
  thread.state = domain::ThreadState::idle;
  return thread;
}

// Sample `sample` as the thread it makes at time t (shown at `now`), whole: its pinned title, its turns one minute
// apart, its preview and its marks, under the channel names `known`.
ThreadWithMessages sample_thread(const domain::Sample& sample, const std::vector<std::string>& known, std::int64_t now,
                                 std::int64_t t) {
  ThreadWithMessages out;
  out.thread = sample_record(sample, t);
  out.title_pinned = true;
  const auto n = static_cast<std::int64_t>(sample.turns.size());
  for (std::int64_t j = 0; j < n; ++j) {
    const auto& turn = sample.turns[static_cast<std::size_t>(j)];
    domain::Message message;
    message.id = new_id();
    message.thread_id = out.thread.id;
    message.author = turn.who == "user" ? domain::Author::user : domain::Author::agent;
    message.text = turn.text;
    message.delivery = domain::Delivery::done;
    message.created_at_ms = t - (n - 1 - j) * kTurnSpacingMs;
    out.messages.push_back(std::move(message));
  }
  out.thread.preview = sample.turns.empty() ? std::string() : domain::thread::preview_of(sample.turns.back().text);
  out.thread.updated_at_ms = t;
  out.thread.message_count = static_cast<std::uint32_t>(n);
  domain::DisplayUpdate marks;
  marks.channel = sample.channel ? domain::Patch<std::string>::set(*sample.channel) : domain::Patch<std::string>::clear();
  marks.read_at_ms = domain::Patch<std::int64_t>::set(now);
  marks.unread = false;
  out.thread.marks = domain::display::apply_update(marks, out.thread.marks, known);
  return out;
}

// The sample threads in list order, 37 minutes apart from now on back.
std::vector<ThreadWithMessages> sample_threads(const SamplePorts& ports, const std::vector<domain::Sample>& samples,
                                               const std::vector<std::string>& known) {
  std::vector<ThreadWithMessages> out;
  const std::int64_t now = ports.clock->now_ms();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::int64_t t = now - static_cast<std::int64_t>(i) * kSampleSpacingMs;
    out.push_back(sample_thread(samples[i], known, now, t));
  }
  return out;
}

}  // namespace

awaitable<Result<std::optional<Value>>> pref_json(ChatService& chat, std::string key) {
  auto stored = co_await chat.pref(std::move(key));
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return std::optional<Value>();
  auto parsed = json::parse(**stored);
  if (!parsed) co_return std::optional<Value>();
  co_return std::optional<Value>(std::move(*parsed));
}

awaitable<Result<std::vector<std::string>>> sample_thread_ids(ChatService& chat) {
  auto stored = co_await pref_json(chat, "sample_threads");
  if (!stored) co_return fail(stored.error());
  std::vector<std::string> alive;
  if (!*stored) co_return alive;
  auto recorded = json::from_value<std::vector<std::string>>(**stored);
  if (!recorded) co_return alive;
  for (auto& id : *recorded) {
    auto thread = co_await chat.thread(id);
    if (!thread) co_return fail(thread.error());
    if (*thread) alive.push_back(std::move(id));
  }
  co_return alive;
}

awaitable<Result<std::size_t>> remove_samples(ChatService& chat) {
  auto ids = co_await sample_thread_ids(chat);
  if (!ids) co_return fail(ids.error());
  // The threads and their record go together: never a record that names threads that are gone.
  std::vector<std::pair<std::string, std::string>> record;
  record.emplace_back("sample_threads", "[]");
  if (auto r = co_await chat.delete_threads_with(*ids, std::move(record)); !r) co_return fail(r.error());
  co_return ids->size();
}

awaitable<Result<void>> apply(ChatService& chat, const SamplePorts& ports, ChannelList& channels, const Effects& effects,
                              Plan plan) {
  auto turn = co_await apply_lock().lock();

  if (plan.channels && !plan.channels->empty()) {
    if (auto r = co_await chat.set_pref("channels", json::to_json_text(*plan.channels)); !r) co_return fail(r.error());
    channels.set(*plan.channels);  // once stored: the list served is the one the next start restores
  }

  if (!plan.chips.empty()) {
    const std::string key = domain::workspace::chip_set_key(domain::workspace::default_id);
    auto stored = co_await pref_json(chat, key);
    if (!stored) co_return fail(stored.error());
    const Value merged(json::Array(effects.merge_chips(*stored, plan.chips)));
    if (auto r = co_await chat.set_pref(key, json::write(merged)); !r) co_return fail(r.error());
  }

  if (plan.office_text) {
    if (auto r = co_await effects.write_office(*plan.office_text); !r) co_return fail(r.error());
  }

  // The sample threads with their turns, their record and the onboarding record are written in one transaction:
  // a cut anywhere before leaves no sample and no record, and its retry makes them whole.
  ThreadsWrite write;
  if (plan.samples) {
    auto existing = co_await sample_thread_ids(chat);
    if (!existing) co_return fail(existing.error());
    if (existing->empty()) {
      write.threads = sample_threads(ports, *plan.samples, channels.names());
      std::vector<std::string> ids;
      for (const auto& t : write.threads) ids.push_back(t.thread.id);
      write.prefs.emplace_back("sample_threads", ids_text(ids));
    }
  }
  const Value record = Value::object({
      {"at_ms", Value(static_cast<long long>(ports.clock->now_ms()))},
      {"office", std::move(plan.office)},
      {"persona", std::move(plan.persona_id)},
  });
  write.prefs.emplace_back("onboarding", json::write(record));

  auto keys = write.prefs;
  std::vector<domain::Thread> opened;
  for (const auto& t : write.threads) opened.push_back(t.thread);
  auto revs = co_await ports.threads->write_threads(std::move(write));
  if (!revs) co_return fail(revs.error());
  for (auto& thread : opened) ports.bus->publish(domain::ChatEvent{domain::chat_event::ThreadOpened{std::move(thread)}});
  for (std::size_t i = 0; i < keys.size() && i < revs->size(); ++i) {
    ports.bus->publish(domain::ChatEvent{
        domain::chat_event::PrefsUpdated{std::move(keys[i].first), std::move(keys[i].second), (*revs)[i]}});
  }
  co_return ok();
}

boost::asio::awaitable<Result<Progress>> progress(ChatService& chat) {
  Progress out;
  auto record = co_await pref_json(chat, "onboarding");
  if (!record) co_return fail(record.error());
  out.record = std::move(*record);
  auto newest = co_await chat.list_threads(1);
  if (!newest) co_return fail(newest.error());
  out.empty = newest->empty();
  auto samples = co_await sample_thread_ids(chat);
  if (!samples) co_return fail(samples.error());
  out.samples = std::move(*samples);
  co_return out;
}

boost::asio::awaitable<Result<std::vector<std::string>>> browse_order(
    ChatService& chat, const std::function<boost::asio::awaitable<domain::Starter>()>& load_catalog,
    const std::vector<std::string>& keys) {
  auto record = co_await pref_json(chat, "onboarding");
  if (!record) co_return fail(record.error());
  const domain::Starter catalog = co_await load_catalog();
  std::vector<std::string> preferred;
  if (*record) {
    if (const std::string* id = (*record)->get("persona").if_string()) preferred = catalog.persona(*id).browse;
  }
  co_return domain::starter::union_strings(keys, preferred);
}

Plan plan_of(const domain::Starter& catalog, const Choice& choice, bool office_file) {
  const domain::Persona& persona = catalog.persona(choice.persona);
  Plan plan;
  plan.persona_id = persona.id;
  if (choice.office.is_object()) plan.office = choice.office;
  if (choice.channels) plan.channels = domain::display::clean_channels(persona.channels);
  if (choice.chips) plan.chips = persona.chips;
  if (office_file) plan.office_text = domain::starter::office_markdown(catalog.office_fields, persona, plan.office);
  if (choice.samples) plan.samples = catalog.samples_for(persona.id);
  return plan;
}

}  // namespace tavrel::app::onboarding
