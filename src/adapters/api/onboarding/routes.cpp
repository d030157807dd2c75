#include "adapters/api/onboarding/routes.hpp"

#include <functional>
#include <utility>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/api/onboarding/records.hpp"
#include "adapters/starter/catalog.hpp"
#include "adapters/starter/office.hpp"
#include "app/chat/service.hpp"
#include "app/onboarding/channels.hpp"
#include "app/onboarding/onboarding.hpp"
#include "domain/starter/lists.hpp"
#include "domain/starter/starter_json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_onboarding {
namespace {

using boost::asio::awaitable;
using http::Response;
using json::Value;

constexpr auto refused = http_api::refuse_chat_request;

Response failed(const Error& error) { return http_api::json_error(500, error.text); }

using http_api::value_answer;

std::optional<std::filesystem::path> data_folder(const http_api::ApiState& state) {
  if (state.data_dir.empty()) return std::nullopt;
  return state.data_dir;
}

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

awaitable<Result<Value>> onboarding_state(const http_api::ApiState& state) {
  const domain::Starter catalog = co_await starter::read_catalog(data_folder(state));
  auto progress = co_await app::onboarding::progress(*state.chat);
  if (!progress) co_return std::unexpected(progress.error());
  const auto& record = progress->record;
  const Value* persona = record ? record->find("persona") : nullptr;
  const Value* office = record ? record->find("office") : nullptr;
  co_return Value::object({
      {"channels", json::to_value(state.channels->names())},
      {"done", record.has_value()},
      {"empty", progress->empty},
      {"fields", json::to_value(catalog.office_fields)},
      {"office", office != nullptr ? *office : Value::object()},
      {"persona", persona != nullptr ? *persona : Value()},
      {"personas", Value(json::Array(persona_list(catalog)))},
      {"samples", json::to_value(progress->samples)},
  });
}

awaitable<Response> get_onboarding(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto answer = co_await onboarding_state(state);
  if (!answer) co_return failed(answer.error());
  co_return value_answer(200, *answer);
}

awaitable<Response> post_onboarding(const http_api::ApiState& state, http::Request& request, const http::PathParams&) {
  auto body = http_api::read_json<OnboardingBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);

  const auto folder = data_folder(state);
  const domain::Starter catalog = co_await starter::read_catalog(folder);
  app::onboarding::Plan plan = app::onboarding::plan_of(
      catalog, {.persona = body->persona,
                .office = body->office,
                .samples = body->samples,
                .chips = body->chips,
                .channels = body->channels},
      folder.has_value());
  app::onboarding::Effects effects;
  effects.merge_chips = domain::starter::merge_named;
  if (folder) {
    effects.write_office = [path = *folder / "office.md"](std::string text) {
      return starter::save_office(path, std::move(text));
    };
  }
  auto applied = co_await app::onboarding::apply(*state.chat, sample_ports(*state.chat), *state.channels, effects,
                                                 std::move(plan));
  if (!applied) co_return failed(applied.error());

  auto answer = co_await onboarding_state(state);
  if (!answer) co_return failed(answer.error());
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
  Value doc = co_await starter::read_browse(folder);
  Value categories = doc.get("categories");
  std::vector<std::string> keys;
  for (const auto& category : categories.as_array())
    if (const std::string* key = category.get("key").if_string()) keys.push_back(*key);
  if (keys.empty()) co_return http_api::json_error(500, kBrowseEmpty);

  const std::function<awaitable<domain::Starter>()> load_catalog = [&folder] { return starter::read_catalog(folder); };
  auto order = co_await app::onboarding::browse_order(*state.chat, load_catalog, keys);
  if (!order) co_return failed(order.error());
  co_return value_answer(200, Value::object({
                                  {"categories", std::move(categories)},
                                  {"order", json::to_value(*order)},
                              }));
}

}  // namespace tavrel::adapters::http_onboarding
