#include "adapters/api/threads/routes.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "adapters/api/access/tokens.hpp"
#include "adapters/api/kit.hpp"
#include "app/chat/service.hpp"
#include "domain/attachments/attachment_json.hpp"
#include "domain/chat/message_json.hpp"
#include "domain/chat/queue_json.hpp"
#include "domain/chat/thread_json.hpp"
#include "domain/search/find_json.hpp"
#include "support/core/json/json.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::http_threads {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http_threads";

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

// Names one list answer among those kept by ListEtags: each part prefixed with its length, so no two lists share
// a key whatever their texts hold.
class ListKey {
 public:
  explicit ListKey(std::string_view route) { add(route); }
  ListKey& add(std::string_view part) {
    key_ += std::to_string(part.size());
    key_ += ':';
    key_ += part;
    return *this;
  }
  template <class T>
  ListKey& add(const std::optional<T>& part) {
    if (!part) return add(std::string_view("-"));
    if constexpr (std::is_same_v<T, bool>) return add(std::string_view(*part ? "1" : "0"));
    else if constexpr (std::is_arithmetic_v<T>) return add(std::string_view(std::to_string(*part)));
    else return add(std::string_view(*part));
  }
  std::string take() { return std::move(key_); }

 private:
  std::string key_;
};

// A list read under the stores' write version: answers a conditional request whose ETag is still the list's
// without reading anything, and keeps the ETag of a list it answers in full.
class ListRead {
 public:
  ListRead(const http_api::ApiState& state, std::string key) : etags_(state.list_etags.get()), key_(std::move(key)) {
    if (etags_) version_ = etags_->version();
  }
  std::optional<Response> unchanged(const http::Headers& headers) const {
    if (!etags_ || !headers.has("if-none-match")) return std::nullopt;
    auto etag = etags_->find(version_, key_);
    if (!etag) return std::nullopt;
    return http::not_modified(headers, *etag);
  }
  Response answer(const http::Headers& headers, const json::Value& body) && {
    std::string text = json::write(body);
    std::string etag = http::etag_of(text);
    if (etags_) etags_->keep(version_, std::move(key_), etag);
    return http::json_with_etag(headers, std::move(text), std::move(etag));
  }

 private:
  http::ListEtags* etags_;
  std::string key_;
  std::uint64_t version_ = 0;
};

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
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  const std::uint32_t limit = query->limit.value_or(kThreadListLimit);
  ListRead read(state, ListKey("threads").add(std::optional(limit)).add(query->archived).add(query->before).take());
  if (auto unchanged = read.unchanged(request.headers)) co_return std::move(*unchanged);
  // Without a filter the plain newest list; with one the page below `before`.
  Result<std::vector<domain::Thread>> threads;
  if (!query->archived && !query->before) {
    threads = co_await state.chat->list_threads(limit);
  } else {
    threads = co_await state.chat->threads_page(query->before, query->archived, limit);
  }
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
  ListRead read(state,
                ListKey("messages").add(id).add(query->since).add(query->before).add(std::optional(limit)).take());
  if (auto unchanged = read.unchanged(request.headers)) co_return std::move(*unchanged);
  Result<std::vector<domain::Message>> messages;
  if (query->since) {
    messages = co_await state.chat->messages_since(std::move(id), std::move(*query->since), std::move(query->before),
                                                   limit);
  } else {
    messages = co_await state.chat->messages(std::move(id), std::move(query->before), limit);
  }
  if (!messages) co_return failed(messages.error());

  // The records of every attachment the messages name, in message order, repeats kept.
  std::vector<std::string> ids;
  for (const auto& m : *messages) ids.insert(ids.end(), m.attachments.begin(), m.attachments.end());
  auto attachments = co_await state.chat->attachments(std::move(ids));
  if (!attachments) co_return failed(attachments.error());

  co_return std::move(read).answer(request.headers, json::Value::object({
                                                        {"attachments", json::to_value(*attachments)},
                                                        {"messages", json::to_value(*messages)},
                                                    }));
}

boost::asio::awaitable<Response> rename_thread(const http_api::ApiState& state, http::Request& request,
                                               const http::PathParams& path) {
  auto body = http_api::read_json<RenameBody>(request);
  if (!body) co_return std::move(body.error());
  if (auto refusal = refused(state, request)) co_return std::move(*refusal);
  // Blanks around the title go; a title of blanks only is no title.
  std::optional<std::string> title;
  if (body->title) {
    std::string trimmed(text::trim(*body->title));
    if (!trimmed.empty()) title = std::move(trimmed);
  }
  auto thread = co_await state.chat->rename_thread(path_value(path, "id"), std::move(title));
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
  if (!hits) co_return failed(hits.error());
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
  std::string id = path_value(path, "id");
  // A running answer is stopped (the queue goes on once it is closed); otherwise an answer that an earlier run
  // of the hub left streaming is closed.
  const bool cancelled = co_await state.chat->stop_turn(id);
  const bool restarting = state.chat->is_shutting_down();
  log::info(kTarget, "중단 요청", {{"thread_item", id}, {"cancelled", cancelled}, {"restarting", restarting}});
  co_return value_answer(200, json::Value::object({{"cancelled", cancelled}, {"restarting", restarting}}));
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
