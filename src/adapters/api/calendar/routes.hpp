#pragma once
// The calendar routes (GET /api/calendar, POST /api/calendar/events, PATCH and DELETE
// /api/calendar/events/{id}) and the knowledge-inbox routes (GET and POST /api/kg/inbox). Each reads its
// input, checks the hub token and hands the work to the calendar or inbox state of ApiState; every answer past
// those checks is 200 with a JSON body.
#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"

namespace tavrel::adapters::http_calendar {

boost::asio::awaitable<http::Response> list_events(const http_api::ApiState& state, http::Request& request,
                                                   const http::PathParams& path);
boost::asio::awaitable<http::Response> create_event(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
boost::asio::awaitable<http::Response> update_event(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);
boost::asio::awaitable<http::Response> delete_event(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);

}  // namespace tavrel::adapters::http_calendar

namespace tavrel::adapters::kg {

boost::asio::awaitable<http::Response> list_inbox(const http_api::ApiState& state, http::Request& request,
                                                  const http::PathParams& path);
boost::asio::awaitable<http::Response> decide_inbox(const http_api::ApiState& state, http::Request& request,
                                                    const http::PathParams& path);

}  // namespace tavrel::adapters::kg
