#pragma once
// The card routes: GET /api/cards (the listing), POST /api/cards (cards made by other programs), POST
// /api/cards/{id}/done and POST /api/cards/{id}/swipe (decide a card; right, up and instruct hand work to the
// agent in the card's thread). Each reads its input, checks the hub token, calls the card service of ApiState and
// maps its answer.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_cards {

inline constexpr std::string_view kBadCardBody = "카드 형식이 맞지 않아요";
inline constexpr std::string_view kNoDeck = "카드 덱이 없습니다";

boost::asio::awaitable<http::Response> list_cards(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> post_cards(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> mark_done(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams& path);
boost::asio::awaitable<http::Response> swipe_card(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);

}  // namespace tavrel::adapters::http_cards
