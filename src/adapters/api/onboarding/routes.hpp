#pragma once
// The onboarding routes: the onboarding state, applying a first-run choice, removing the sample threads and
// the browse list.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "domain/starter/starter.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::http_onboarding {

inline constexpr std::string_view kBrowseEmpty = "둘러보기 목록이 비었어요";

// One entry per catalog persona, in order: what the onboarding screens show of it and its sample count.
std::vector<json::Value> persona_list(const domain::Starter& catalog);

// Everything the onboarding screens need: done, the chosen persona and office, the personas, the office
// questions, the channels in force, whether any thread exists and the sample threads that still exist. The error is
// the store's.
boost::asio::awaitable<Result<json::Value>> onboarding_state(const http_api::ApiState& state);

// GET /api/onboarding
boost::asio::awaitable<http::Response> get_onboarding(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path);
// POST /api/onboarding: applies a persona and the office answers, then answers the onboarding state.
boost::asio::awaitable<http::Response> post_onboarding(const http_api::ApiState& state, http::Request& request,
                                                       const http::PathParams& path);
// DELETE /api/onboarding/samples: {deleted: n}.
boost::asio::awaitable<http::Response> delete_samples(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path);
// GET /api/browse: the browse categories and their order for the chosen persona.
boost::asio::awaitable<http::Response> browse(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams& path);

}  // namespace tavrel::adapters::http_onboarding
