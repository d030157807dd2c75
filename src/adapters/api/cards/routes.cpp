#include "adapters/api/cards/routes.hpp"

#include <algorithm>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/cards/records.hpp"
#include "adapters/api/kit.hpp"
#include "app/cards/service.hpp"
#include "domain/cards/card_json.hpp"
#include "domain/chat/thread_json.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::http_cards {

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http_cards";

using domain::Card;
using domain::CardLearning;
using http_api::value_answer;

// Whether every option's `fit` and `confidence` that is a number fits a 32-bit float (see option_number_fits).
bool numbers_fit(const json::Value& card) {
  const json::Value* options = card.find("options");
  if (!options || !options->is_array()) return true;
  for (const auto& option : options->as_array()) {
    for (std::string_view key : {"fit", "confidence"}) {
      const json::Value* v = option.find(key);
      if (!v) continue;
      auto d = v->as_f64();
      if (d && !domain::card::option_number_fits(*d)) return false;
    }
  }
  return true;
}

bool numbers_fit_all(const json::Value& body) {
  if (!body.is_array()) return numbers_fit(body);
  return std::all_of(body.as_array().begin(), body.as_array().end(), [](const json::Value& c) { return numbers_fit(c); });
}

}  // namespace

boost::asio::awaitable<http::Response> list_cards(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams&) {
  auto query = http_api::read_query<ListQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  if (!state.cards) co_return http_api::json_error(503, kNoDeck);
  auto listed = co_await state.cards->listing();
  if (!listed) co_return http_api::json_error(500, listed.error().text);
  const app::cards::DeckView* view = &listed->view;
  const CardLearning& learning = listed->learning;
  const std::vector<Card>& source = query->all ? view->deck : view->listing;
  std::size_t count = source.size();
  if (!query->all && query->limit) count = static_cast<std::size_t>(std::min<std::uint64_t>(*query->limit, count));
  // Written straight as text, keys in sorted order as every value answer has them: a value tree of two
  // thousand cards cost more than the rest of the listing.
  std::string answer = R"({"cards":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) answer += ',';
    domain::card::append_value_text(answer, app::cards::prepare_card(source[i], learning));
  }
  answer += R"(],"learned":)";
  json::append_number(answer, static_cast<std::uint64_t>(learning.swipes));
  answer += R"(,"now_ms":)";
  json::append_number(answer, listed->now_ms);
  answer += R"(,"rev":)";
  json::append_number(answer, listed->rev);
  answer += R"(,"running":)";
  json::append_number(answer, view->running);
  answer += R"(,"total":)";
  json::append_number(answer, static_cast<std::uint64_t>(source.size()));
  answer += '}';
  co_return http::json_answer(200, std::move(answer));
}

boost::asio::awaitable<http::Response> post_cards(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams&) {
  auto body = http_api::read_json<json::Value>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  if (!state.cards) co_return http_api::json_error(503, kNoDeck);
  json::ReadResult<std::vector<Card>> incoming = std::vector<Card>{};
  if (body->is_array()) {
    incoming = domain::card::read_cards(*body);
  } else if (auto one = domain::card::read_card(*body)) {
    incoming->push_back(std::move(*one));
  } else {
    incoming = std::unexpected(std::move(one.error()));
  }
  if (!incoming) {
    log::warn(kTarget, "카드 형식이 어긋났다", {{"error", incoming.error().text_with_path()}});
    co_return http_api::json_error(400, kBadCardBody);
  }
  if (!numbers_fit_all(*body)) {
    log::warn(kTarget, "카드 형식이 어긋났다", {{"error", "fit or confidence beyond a 32-bit float"}});
    co_return http_api::json_error(400, kBadCardBody);
  }
  auto ids = co_await state.cards->add_cards(std::move(*incoming));
  if (!ids) co_return http_api::error_answer(ids.error());
  json::Array out;
  for (auto& id : *ids) out.emplace_back(std::move(id));
  co_return value_answer(json::Value::object({{"ids", json::Value(std::move(out))}}));
}

boost::asio::awaitable<http::Response> mark_done(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path) {
  std::string id(path.get("id"));
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  if (!state.cards) co_return http_api::json_error(503, kNoDeck);
  auto done = co_await state.cards->mark_done(std::move(id));
  if (!done) co_return http_api::error_answer(done.error());
  co_return value_answer(json::Value::object({{"card", domain::card::to_value(*done)}}));
}

boost::asio::awaitable<http::Response> swipe_card(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path) {
  std::string id(path.get("id"));
  auto read = http_api::read_json<SwipeBody>(request);
  if (!read) co_return std::move(read.error());
  if (auto refusal = http_api::refused(state, request)) co_return std::move(*refusal);
  if (!state.cards) co_return http_api::json_error(503, kNoDeck);
  auto swiped = co_await state.cards->swipe(std::move(id), std::move(*read));
  if (!swiped) co_return http_api::error_answer(swiped.error());
  if (const auto* bundle = std::get_if<app::cards::BundleSwiped>(&*swiped)) {
    co_return value_answer(json::Value::object(
        {{"bundle",
          json::Value::object({{"closed", static_cast<std::uint64_t>(bundle->closed)}, {"later", bundle->later}})}}));
  }
  const auto& swipe = std::get<app::cards::CardSwiped>(*swiped);
  if (!swipe.sent) co_return value_answer(json::Value::object({{"card", domain::card::to_value(swipe.card)}}));
  co_return value_answer(json::Value::object({{"card", domain::card::to_value(swipe.card)},
                                              {"thread", swipe.thread ? json::to_value(*swipe.thread) : json::Value(nullptr)}}));
}

}  // namespace tavrel::adapters::http_cards
