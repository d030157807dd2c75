#include "adapters/api/threads/routes.hpp"

#include <utility>
#include <vector>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/events/mark.hpp"
#include "app/chat/service.hpp"
#include "domain/attachments/attachment_json.hpp"
#include "domain/chat/thread.hpp"
#include "domain/chat/message_json.hpp"
#include "domain/chat/queue_json.hpp"
#include "domain/chat/thread_json.hpp"
#include "domain/search/find_json.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_threads {
namespace {

using http::Response;

// The check every handler runs once its readers have passed: the hub token (no query token), then the chat
// service must be there.
constexpr auto refused = http_api::refuse_chat_request;

// A failure of the chat service or its stores: 500 with the failure's own text.
Response failed(const Error& error) { return http_api::json_error(500, error.text); }

using http_api::value_answer;

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// {"items": [...]} of queued messages.
Response items_answer(const std::vector<domain::Queued>& items) {
  return value_answer(200, json::Value::object({{"items", json::to_value(items)}}));
}

// The path value as an owned text (it is used across suspensions).
std::string path_value(const http::PathParams& path, std::string_view name) { return std::string(path.get(name)); }

Response send_answer(const http_api::ApiState& state, const app::SendOutcome& outcome) {
  if (const auto* sent = std::get_if<app::Sent>(&outcome)) {
    return value_answer(200, json::Value::object({
                                 {"agent_message", json::to_value(sent->agent_message)},
                                 {"queued", false},
                                 {"thread", json::to_value(sent->thread)},
                                 {"user_message", json::to_value(sent->user_message)},
                             }));
  }
  if (const auto* queued = std::get_if<app::Enqueued>(&outcome)) {
    return value_answer(202, json::Value::object({
                                 {"item", json::to_value(queued->item)},
                                 {"queue", json::to_value(queued->queue)},
                                 {"queued", true},
                                 {"restarting", state.chat->is_shutting_down()},
                                 {"thread", json::to_value(queued->thread)},
                             }));
  }
  const auto& duplicate = std::get<app::Duplicate>(outcome);
  return value_answer(200, json::Value::object({
                               {"agent_message_id", optional_text(duplicate.earlier.agent_message_id)},
                               {"duplicate", true},
                               {"thread", duplicate.thread ? json::to_value(*duplicate.thread) : json::Value(nullptr)},
                               {"user_message_id", optional_text(duplicate.earlier.user_message_id)},
                           }));
}

app::SendRequest send_request(std::optional<std::string> thread_id, SendBody body) {
  app::SendRequest req;
  req.thread_id = std::move(thread_id);
  req.text = std::move(body.text);
  req.attachments = std::move(body.attachments);
  if (body.location) req.location = domain::Location::from_request(std::move(*body.location));
  req.queue = body.queue;
  req.client_id = std::move(body.client_id);
  return req;
}

// Both send routes: 200 for a started turn or a duplicate, 202 for a queued message, a refusal with its status.
boost::asio::awaitable<Response> send_route(const http_api::ApiState& state, http::Request& request,
                                            std::optional<std::string> thread_id) {
  auto body = http_api::read_json<SendBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto sent = co_await state.chat->send_message(send_request(std::move(thread_id), std::move(*body)));
  if (!sent) co_return http_api::error_answer(sent.error().error);
  co_return send_answer(state, *sent);
}

}  // namespace

// ---- sending ----

boost::asio::awaitable<Response> create_thread(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams&) {
  co_return co_await send_route(state, request, std::nullopt);
}

boost::asio::awaitable<Response> post_message(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams& path) {
  co_return co_await send_route(state, request, path_value(path, "id"));
}

// ---- threads and messages ----

boost::asio::awaitable<Response> list_threads(const http_api::ApiState& state, http::Request& request,
                                              const http::PathParams&) {
  auto query = http_api::read_query<ListQuery>(request);
  if (!query) co_return std::move(query.error());
  // The tie-breaker places the cursor inside one millisecond; without that millisecond it places nothing.
  if (query->before_id && !query->before)
    co_return http_api::refusal_answer({400, "Failed to deserialize query string: `before_id` needs `before`"});
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::uint32_t limit = query->limit.value_or(kThreadListLimit);
  http::ListRead read(state.list_etags.get(), http::ListKey("threads")
                                                  .add(std::optional(limit))
                                                  .add(query->archived)
                                                  .add(query->before)
                                                  .add(query->before_id)
                                                  .take());
  if (auto unchanged = read.unchanged(request.headers)) co_return std::move(*unchanged);
  auto threads = co_await state.chat->thread_list(query->before, query->before_id, query->archived, limit);
  if (!threads) co_return failed(threads.error());
  co_return std::move(read).answer(request.headers, json::Value::object({{"threads", json::to_value(*threads)}}));
}

boost::asio::awaitable<Response> delete_thread(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams& path) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto deleted = co_await state.chat->delete_thread(path_value(path, "id"));
  if (!deleted) co_return failed(deleted.error());
  co_return http::empty_answer(*deleted ? 204 : 404);
}

boost::asio::awaitable<Response> list_messages(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams& path) {
  auto query = http_api::read_query<MessagesQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  std::string id = path_value(path, "id");
  const std::uint32_t limit = query->limit.value_or(query->since ? kMessagesSinceLimit : kMessagesLimit);
  http::ListRead read(state.list_etags.get(),
                      http::ListKey("messages").add(id).add(query->since).add(query->before).add(std::optional(limit))
                          .take());
  // The point of the event stream this answer reflects, taken before the read: the answers streaming at it are
  // shown as they stood there, and a client joins the stream after it (events::kMarkHeader).
  const std::shared_ptr<app::EventBus> bus = state.chat->bus();
  const std::optional<app::StreamMark> mark = bus ? bus->stream_mark(id) : std::nullopt;
  const auto marked = [&](Response answer) {
    if (mark) answer.headers.set(events::kMarkHeader, events::mark_id(*mark));
    return answer;
  };
  // A page with an answer streaming changes without a store write: it is always read, and its ETag is not kept.
  const bool streaming = mark && events::holds_open_answer(*mark);
  if (!streaming) {
    if (auto unchanged = read.unchanged(request.headers)) co_return marked(std::move(*unchanged));
  }
  auto page =
      co_await state.chat->message_page(std::move(id), std::move(query->since), std::move(query->before), limit);
  if (!page) co_return failed(page.error());
  if (mark) events::show_as_of(*mark, page->messages);
  json::Value body = json::Value::object({
      {"attachments", json::to_value(page->attachments)},
      {"messages", json::to_value(page->messages)},
  });
  if (streaming) co_return marked(http::json_with_etag(request.headers, json::write(body)));
  co_return marked(std::move(read).answer(request.headers, body));
}

boost::asio::awaitable<Response> rename_thread(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams& path) {
  auto body = http_api::read_json<RenameBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto thread = co_await state.chat->rename_thread(path_value(path, "id"), domain::thread::pinned_title(body->title));
  if (!thread) co_return failed(thread.error());
  if (!*thread) co_return http_api::json_error(404, kThreadGone);
  co_return value_answer(200, json::Value::object({{"thread", json::to_value(**thread)}}));
}

// ---- the send queue ----

boost::asio::awaitable<Response> list_queue(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams& path) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto items = co_await state.chat->queue(path_value(path, "id"));
  if (!items) co_return failed(items.error());
  co_return items_answer(*items);
}

boost::asio::awaitable<Response> clear_queue(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto removed = co_await state.chat->clear_queue(path_value(path, "id"));
  if (!removed) co_return failed(removed.error());
  co_return items_answer(*removed);
}

boost::asio::awaitable<Response> remove_queued(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams& path) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto removed = co_await state.chat->remove_queued(path_value(path, "id"), path_value(path, "qid"));
  if (!removed) co_return failed(removed.error());
  co_return http::empty_answer(*removed ? 204 : 404);
}

boost::asio::awaitable<Response> list_all_queues(const http_api::ApiState& state, http::Request& request,
                                                 const http::PathParams&) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto items = co_await state.chat->all_queues();
  if (!items) co_return failed(items.error());
  co_return items_answer(*items);
}

// ---- search ----

namespace {

boost::asio::awaitable<Response> search_route(const http_api::ApiState& state, http::Request& request,
                                              std::optional<std::string> thread_id) {
  auto query = http_api::read_query<SearchQuery>(request);
  if (!query) co_return std::move(query.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto hits = co_await state.chat->search(std::move(query->q), std::move(thread_id),
                                          query->limit.value_or(kSearchLimit));
  // A term past its bound is the caller's (400), a search past its time limit the store's (504).
  if (!hits) co_return http_api::error_answer(hits.error());
  co_return value_answer(200, json::Value::object({{"hits", json::to_value(*hits)}}));
}

}  // namespace

boost::asio::awaitable<Response> search_thread(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams& path) {
  co_return co_await search_route(state, request, path_value(path, "id"));
}

boost::asio::awaitable<Response> search_all(const http_api::ApiState& state, http::Request& request,
                                            const http::PathParams&) {
  co_return co_await search_route(state, request, std::nullopt);
}

// ---- stopping and handing over ----

boost::asio::awaitable<Response> cancel_turn(const http_api::ApiState& state, http::Request& request,
                                             const http::PathParams& path) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  // A running answer is stopped (the queue goes on once it is closed); otherwise an answer that an earlier run
  // of the hub left streaming is closed.
  const app::StopOutcome stop = co_await state.chat->stop_request(path_value(path, "id"));
  co_return value_answer(200, json::Value::object({{"cancelled", stop.cancelled}, {"restarting", stop.restarting}}));
}

boost::asio::awaitable<Response> handoff(const http_api::ApiState& state, http::Request& request,
                                         const http::PathParams& path) {
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  auto found = co_await state.chat->handoff(path_value(path, "id"));
  if (!found) {
    if (found.error().kind == ErrorKind::not_found) co_return http_api::json_error(404, kThreadGone);
    co_return failed(found.error());
  }
  const app::Handoff& h = *found;
  json::Value body = json::Value::object({
      {"released", h.released},
      {"session_key", optional_text(h.session_key)},
      {"thread", json::to_value(h.thread)},
      {"work_dir", optional_text(state.work_dir)},
  });
  co_return value_answer(h.released ? 200 : 409, body);
}

}  // namespace tavrel::adapters::http_threads
