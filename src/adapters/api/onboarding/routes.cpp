#include "adapters/api/onboarding/routes.hpp"

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/starter/catalog.hpp"
#include "domain/starter/lists.hpp"
#include "adapters/api/onboarding/records.hpp"
#include "app/chat/service.hpp"
#include "app/onboarding/channels.hpp"
#include "app/onboarding/onboarding.hpp"
#include "domain/marks/display.hpp"
#include "domain/starter/office.hpp"
#include "domain/starter/starter_json.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/json/record.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::http_onboarding {
namespace {

using boost::asio::awaitable;
using http::Response;
using json::Value;

constexpr std::string_view kTarget = "tavrel_server::adapters::http_onboarding";
constexpr auto refused = http_api::refuse_chat_request;

Response failed(const Error& error) { return http_api::json_error(500, error.text); }

using http_api::value_answer;
using domain::starter::merge_named;
using domain::starter::union_strings;

std::optional<std::filesystem::path> data_folder(const http_api::ApiState& state) {
  if (state.data_dir.empty()) return std::nullopt;
  return state.data_dir;
}

std::unexpected<Refusal> refusal(const Error& error) { return std::unexpected(Refusal{500, error.text}); }

app::onboarding::SamplePorts sample_ports(const app::ChatService& chat) {
  auto ports = chat.closing_ports();
  return {ports.threads, ports.messages, ports.bus, ports.clock};
}

}  // namespace

std::vector<Value> persona_list(const domain::Starter& catalog) {
  std::vector<Value> list;
  for (const auto& p : catalog.personas) {
    list.push_back(Value::object({
        {"channels", json::to_value(p.channels)},
        {"chips", Value(json::Array(p.chips))},
        {"emoji", p.emoji},
        {"id", p.id},
        {"label", p.label},
        {"note_hint", p.note_hint},
        {"sample_count", Value(catalog.samples_for(p.id).size())},
        {"summary", p.summary},
    }));
  }
  return list;
}

awaitable<std::expected<Value, Refusal>> onboarding_state(const http_api::ApiState& state) {
  app::ChatService& chat = *state.chat;
  const domain::Starter catalog = starter::load(data_folder(state));
  auto record = co_await app::onboarding::pref_json(chat, "onboarding");
  if (!record) co_return refusal(record.error());
  std::vector<Value> personas = persona_list(catalog);
  auto newest = co_await chat.list_threads(1);
  if (!newest) co_return refusal(newest.error());
  auto samples = co_await app::onboarding::sample_thread_ids(chat);
  if (!samples) co_return refusal(samples.error());

  const Value* persona = *record ? (*record)->find("persona") : nullptr;
  const Value* office = *record ? (*record)->find("office") : nullptr;
  co_return Value::object({
      {"channels", json::to_value(state.channels->names())},
      {"done", record->has_value()},
      {"empty", newest->empty()},
      {"fields", json::to_value(catalog.office_fields)},
      {"office", office != nullptr ? *office : Value::object()},
      {"persona", persona != nullptr ? *persona : Value()},
      {"personas", Value(json::Array(std::move(personas)))},
      {"samples", json::to_value(*samples)},
  });
}

awaitable<Response> get_onboarding(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto answer = co_await onboarding_state(state);
  if (!answer) co_return http_api::json_error(answer.error().status, answer.error().text);
  co_return value_answer(200, *answer);
}

awaitable<Response> post_onboarding(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<OnboardingBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  const auto folder = data_folder(state);
  const domain::Starter catalog = starter::load(folder);
  const domain::Persona& persona = catalog.persona(body->persona);

  app::onboarding::Plan plan;
  plan.persona_id = persona.id;
  if (body->office.is_object()) plan.office = body->office;
  if (body->channels) plan.channels = domain::display::clean_channels(persona.channels);
  if (body->chips) plan.chips = persona.chips;
  if (folder) plan.office_text = domain::starter::office_markdown(catalog.office_fields, persona, plan.office);
  if (body->samples) plan.samples = catalog.samples_for(persona.id);

  app::onboarding::Effects effects;
  effects.merge_chips = merge_named;
  if (folder) {
    effects.write_office = [path = *folder / "office.md"](const std::string& text) -> Result<void> {
      auto written = write_file_unique_tmp(path, text);
      if (written) return ok();
      log::warn(kTarget, "office.md 를 저장하지 못했다", {{"error", written.error().detail}});
      return fail(with_system_reason(written.error()));
    };
  }
  auto applied = co_await app::onboarding::apply(*state.chat, sample_ports(*state.chat), *state.channels, effects,
                                                 std::move(plan));
  if (!applied) co_return failed(applied.error());

  auto answer = co_await onboarding_state(state);
  if (!answer) co_return http_api::json_error(answer.error().status, answer.error().text);
  co_return value_answer(200, *answer);
}

awaitable<Response> delete_samples(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto deleted = co_await app::onboarding::remove_samples(*state.chat);
  if (!deleted) co_return failed(deleted.error());
  co_return value_answer(200, Value::object({{"deleted", Value(*deleted)}}));
}

awaitable<Response> browse(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const auto folder = data_folder(state);
  Value doc = starter::load_browse(folder);
  Value categories = doc.get("categories");
  std::vector<std::string> keys;
  for (const auto& category : categories.as_array())
    if (const std::string* key = category.get("key").if_string()) keys.push_back(*key);
  if (keys.empty()) co_return http_api::json_error(500, kBrowseEmpty);

  auto record = co_await app::onboarding::pref_json(*state.chat, "onboarding");
  if (!record) co_return failed(record.error());
  const domain::Starter catalog = starter::load(folder);
  std::vector<std::string> preferred;
  if (*record) {
    if (const std::string* id = (*record)->get("persona").if_string()) preferred = catalog.persona(*id).browse;
  }
  co_return value_answer(200, Value::object({
                                  {"categories", std::move(categories)},
                                  {"order", json::to_value(union_strings(keys, preferred))},
                              }));
}

}  // namespace tavrel::adapters::http_onboarding
