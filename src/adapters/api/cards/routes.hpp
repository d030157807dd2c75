#pragma once
// The card routes: GET /api/cards (the listing), POST /api/cards (cards made by other programs), POST
// /api/cards/{id}/done and POST /api/cards/{id}/swipe (decide a card; right, up and instruct hand work to the
// agent in the card's thread). Each reads its input, checks the hub token, and works on the deck of ApiState.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/cards/store.hpp"
#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_cards {

inline constexpr std::string_view kBadCardBody = "카드 형식이 맞지 않아요";
inline constexpr std::string_view kKgRefused = "kg 가 받아 주지 않았어요";
inline constexpr std::string_view kBundleOnly = "묶음 카드는 처리, 보관, 나중에만 할 수 있어요";
// A bundle swipe that asks again later snoozes the promises this long.
inline constexpr std::int64_t kBundleLaterMs = 604'800'000;
inline constexpr std::string_view kSweepNote = "r:stale";

boost::asio::awaitable<http::Response> list_cards(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> post_cards(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> mark_done(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);
boost::asio::awaitable<http::Response> swipe_card(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);

// Asks the knowledge tool to drop each reference with the note "r:stale", one at a time; logs how many it
// closed and how many failed. Never touches the deck.
boost::asio::awaitable<void> kg_sweep(std::vector<std::string> refs, kg::KgRunner runner);

}  // namespace tavrel::adapters::http_cards
