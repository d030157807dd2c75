#include "adapters/api/events/routes.hpp"

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/events/stream.hpp"
#include "app/chat/service.hpp"

namespace tavrel::adapters::http_events {

boost::asio::awaitable<http::Response> events(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams&) {
  auto query = http_api::read_query<EventsQuery>(request);
  if (!query) co_return std::move(query.error());
  std::optional<std::string_view> token;
  if (query->token) token = *query->token;
  if (auto allowed = http_api::require_token(state, request.headers, token, http_api::QueryToken::view,
                                             http_api::verified_credential(state, request));
      !allowed) {
    co_return http_api::error_answer(allowed.error());
  }

  // A readable Last-Event-ID header wins over `last`, even when it is empty.
  std::optional<std::string> last;
  if (auto header = request.headers.get("last-event-id"); header && http::visible_ascii(*header)) {
    last = std::string(*header);
  } else if (query->last) {
    last = query->last;
  }
  std::optional<app::BusPosition> position;
  if (last) {
    if (auto parsed = events::parse_event_id(*last)) position = app::BusPosition{parsed->first, parsed->second};
  }

  std::shared_ptr<app::EventBus> bus = state.chat ? state.chat->bus() : state.events;
  if (!bus) co_return http_api::error_answer(Error::unavailable("이벤트 버스가 없습니다"));
  app::ReplayAnswer replay = bus->replay_since(std::move(position));
  auto executor = co_await http::producer_executor(request);
  auto stream = events::spawn_stream(std::move(executor), std::move(query->thread), std::move(replay));
  if (state.chat_streams) state.chat_streams->add(stream);
  co_return http::sse_answer(std::move(stream), state.event_keep_alive, events::kKeepAliveText);
}

}  // namespace tavrel::adapters::http_events
