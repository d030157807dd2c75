#include "adapters/api/terminal/routes.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/api/terminal/records.hpp"
#include "adapters/api/terminal/socket.hpp"
#include "adapters/api/terminal/term_api.hpp"
#include "adapters/http/sse.hpp"
#include "app/terminal/open.hpp"
#include "domain/terminal/size.hpp"
#include "domain/terminal/terminal_json.hpp"
#include "support/async/task.hpp"
#include "support/core/json/http.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_terminal {
namespace {

namespace asio = boost::asio;
using app::terminal::OpenErrorKind;
using app::terminal::TerminalService;

constexpr std::string_view kTarget = "tavrel_server::adapters::http_terminal";
constexpr std::size_t kEventsQueue = 16;
constexpr std::string_view kKeepAlive = ":\n\n";

std::string list_json(const TerminalService& service) { return json::to_json_text(service.list()); }

http::Response open_failure(const app::terminal::OpenError& error) {
  switch (error.kind) {
    case OpenErrorKind::too_many:
      return http_api::json_error(429, "터미널이 너무 많아요. 하나를 닫고 다시 열어 주세요");
    case OpenErrorKind::too_soon: return http_api::json_error(429, "잠시 뒤에 다시 열어 주세요");
    case OpenErrorKind::launch:
      if (error.launch == app::terminal::LaunchError::no_claude) {
        return http_api::json_error(424, "허브 PC 에서 claude 를 찾지 못했어요");
      }
      return http_api::json_error(400, "cwd 는 허브 PC 의 있는 폴더(절대 경로)");
    case OpenErrorKind::failed: return http_api::json_error(500, error.text);
    case OpenErrorKind::spawn:
      log::warn(kTarget, "터미널을 띄우지 못했다", {{"error", error.text}});
      return http_api::json_error(500, "터미널을 띄우지 못했어요. 조금 뒤에 다시 열어 주세요");
  }
  return http_api::json_error(500, "터미널을 띄우지 못했어요. 조금 뒤에 다시 열어 주세요");
}

// The open body as this route reads it: every fault is a 400 with the reader's explanation, after the gate.
std::expected<OpenBody, std::string> read_open_body(const http::Request& request) {
  if (request.body_too_large()) return std::unexpected(json::body_too_large().body);
  auto read = json::read_json_body<OpenBody>(request.headers.get("content-type"), request.body, request.build_room);
  if (!read) return std::unexpected(read.error().body);
  return std::move(*read);
}

asio::awaitable<void> terms_producer(std::shared_ptr<TerminalService> service,
                                     async::BroadcastReceiver<std::string> changes, http::SseSender out) {
  try {
    http::SseEvent first{"terms", list_json(*service), std::nullopt};
    if (co_await out.send(first)) {
      for (;;) {
        auto item = co_await changes.recv();
        if (item.is_closed()) break;
        if (item.is_lagged()) continue;
        http::SseEvent next{"terms", list_json(*service), std::nullopt};
        if (!co_await out.send(next)) break;
      }
    }
  } catch (const std::exception&) {
    // aborted with the hub: the stream simply ends
  }
  out.finish();
}

}  // namespace

asio::awaitable<http::Response> list_terminals(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams&) {
  auto api = terminal_gate(state, request);
  if (!api) co_return std::move(api.error());
  co_return http::json_answer(200, list_json(*(*api)->terminals()));
}

asio::awaitable<http::Response> open_terminal(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams&) {
  auto body = read_open_body(request);
  auto api = terminal_gate(state, request);
  if (!api) co_return std::move(api.error());
  if (!body) co_return http_api::json_error(400, body.error());
  app::terminal::OpenRequest open;
  if (body->kind == "shell") {
    open.kind = app::terminal::TermKind::shell;
  } else if (body->kind == "claude") {
    open.kind = app::terminal::TermKind::claude;
  } else {
    co_return http_api::json_error(400, "kind 는 shell 이나 claude");
  }
  if (!domain::term_size_in_bounds(body->cols, body->rows)) {
    co_return http_api::json_error(400, "크기는 10x4 에서 500x200 사이");
  }
  if (body->cwd && !text::trim(*body->cwd).empty()) open.cwd = body->cwd;
  open.cols = static_cast<std::uint16_t>(body->cols);
  open.rows = static_cast<std::uint16_t>(body->rows);
  open.title = body->title;
  auto opened = co_await app::terminal::open_session((*api)->terminals(), std::move(open));
  if (!opened) co_return open_failure(opened.error());
  co_return http::json_answer(201, json::to_json_text(*opened));
}

asio::awaitable<http::Response> rename_terminal(const http_api::ApiState& state, http::Request& request,
                                                const http::PathParams& path) {
  auto body = http_api::read_json<RenameBody>(request);
  if (!body) co_return std::move(body.error());
  auto api = terminal_gate(state, request);
  if (!api) co_return std::move(api.error());
  auto renamed = (*api)->terminals()->rename(std::string(path.get("id")), body->title);
  if (!renamed) co_return service_error(renamed.error());
  co_return http::json_answer(200, json::to_json_text(*renamed));
}

asio::awaitable<http::Response> close_terminal(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams& path) {
  auto api = terminal_gate(state, request);
  if (!api) co_return std::move(api.error());
  const std::string id(path.get("id"));
  auto closed = app::terminal::close_session(*(*api)->terminals(), id);
  if (!closed) co_return service_error(closed.error());
  co_return http::empty_answer(204);
}

asio::awaitable<http::Response> terminal_events(const http_api::ApiState& state, http::Request& request,
                                                const http::PathParams&) {
  auto query = http_api::read_query<EventsQuery>(request);
  if (!query) co_return std::move(query.error());
  // A usable Bearer header wins; otherwise the query's token stands in for it.
  auto judged = http_api::with_query_bearer(request, query->token);
  auto api = terminal_gate(state, judged ? *judged : request);
  if (!api) co_return std::move(api.error());
  auto service = (*api)->terminals();
  auto changes = service->subscribe();
  auto executor = co_await asio::this_coro::executor;
  auto stream = std::make_shared<http::EventStream>(executor, kEventsQueue);
  async::Task::spawn(executor, terms_producer(service, std::move(changes), http::SseSender(stream)),
                     "terminal event stream");
  http::Response res;
  res.status = 200;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  res.body = http::Body(http::StreamBody{std::move(stream), (*api)->timings().events_keep_alive,
                                         std::string(kKeepAlive), nullptr});
  co_return res;
}

asio::awaitable<http::Response> issue_terminal_ticket(const http_api::ApiState& state, http::Request& request,
                                                      const http::PathParams& path) {
  auto api = terminal_gate(state, request);
  if (!api) co_return std::move(api.error());
  // The socket the ticket opens is held by the signed token it was asked for with, as if that had opened it.
  // As the access guard verified it; verified here only when the guard did not (or the identity changed since).
  std::optional<token_guard::SignedCredential> credential;
  if (const auto* verified = http_api::verified_credential(state, request)) {
    credential = *verified;
  } else {
    credential = http_api::signed_credential(state, request.headers);
  }
  auto ticket = (*api)->tickets().issue_for(*(*api)->terminals(), std::string(path.get("id")), state.now_ms(),
                                            credential ? std::move(credential->token) : std::string());
  if (!ticket) {
    if (ticket.error().kind == ErrorKind::not_found) co_return service_error(app::terminal::TermError::not_found);
    co_return http_api::json_error(500, ticket.error().text);
  }
  json::Value answer = json::Value::object({
      {"direct", json::Value(json::Array((*api)->direct().begin(), (*api)->direct().end()))},
      {"expires_in", kTicketLifeMs / 1000},
      {"ticket", *ticket},
  });
  co_return http::json_answer(200, json::write(answer));
}

asio::awaitable<http::Response> terminal_ws(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams& path) {
  auto query = http_api::read_query<WsQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!is_websocket_upgrade(request)) co_return http::text_answer(400, "WebSocket upgrade expected");
  const std::string id(path.get("id"));
  const std::int64_t now = state.now_ms();
  std::optional<app::terminal::TermTicket> spent;
  auto api = socket_gate(state, request, id, query->ticket, now, &spent);
  if (!api) co_return std::move(api.error());
  // Held by the signed token it was let in by: its own (as the access guard found it), or its ticket's, checked as
  // at the ticket's issue, so that one taken back since ends it at once. A ticket of the hub token holds nothing.
  if (spent) {
    std::optional<token_guard::SignedCredential> holder;
    if (!spent->holder.empty()) {
      holder = http_api::signed_credential(state, {}, spent->holder, (spent->expires_ms - kTicketLifeMs) / 1000);
    }
    request.extensions.insert(http_api::HeldBy{std::move(holder)});
  }
  std::optional<TerminalService::Size> size;
  if (query->cols && query->rows) size = domain::clamp_term_size(*query->cols, *query->rows);
  auto attached = (*api)->terminals()->attach(id, query->since, size);
  if (!attached) co_return service_error(attached.error());
  http::Response res;
  res.status = 101;
  res.upgrade = terminal_upgrade(std::move(*attached), *api, offers_subprotocol(request));
  co_return res;
}

}  // namespace tavrel::adapters::http_terminal
