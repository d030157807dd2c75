#include "adapters/http/router.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include "adapters/http/sse.hpp"
#include "support/async/task.hpp"
#include "support/core/json/json.hpp"

#include "support/core/text.hpp"
#include "support/core/uri.hpp"

namespace tavrel::adapters::http {
namespace {

// Paths rarely have more segments than this; the pieces of one that has stay off the heap.
using Pieces = boost::container::small_vector<std::string_view, 8>;

Pieces split_path(std::string_view path) {
  Pieces out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool write_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool finishes(std::string_view method, CallerGone gone) {
  if (gone == CallerGone::by_method) return write_method(method);
  return gone == CallerGone::finish;
}

// A handler that is the hub's to finish, between its caller and the task that runs it. The task works on its own
// copy of the request; what that copy borrows from the caller (its hold on the body budget, the seat of a streamed
// answer) is reached through here and let go when the caller goes, so the task never touches the caller's frame.
struct Finishing final : json::BuildRoom {
  Handler handler;
  Request request;
  PathParams params;
  boost::asio::any_io_executor executor;

  std::mutex mu;
  bool caller_here = true;                                  // under mu
  json::BuildRoom* room = nullptr;                          // under mu: the caller's hold, none once it is gone
  std::function<boost::asio::any_io_executor()> stream_loop;  // under mu: likewise
  std::optional<Response> answer;                           // under mu

  Grant take(std::size_t bytes) override {
    std::lock_guard lk(mu);
    // Past its caller the work holds no budget of its own: what it reads was read while the caller held it.
    return room ? room->take(bytes) : Grant::yes;
  }
  boost::asio::any_io_executor stream_executor() {
    std::lock_guard lk(mu);
    return stream_loop ? stream_loop() : executor;
  }
  void keep(Response res) {
    std::lock_guard lk(mu);
    if (caller_here) {
      answer.emplace(std::move(res));
      return;
    }
    // Nobody takes the answer: a stream it opened ends here.
    if (auto* stream = res.body.stream(); stream && stream->source) stream->source->close();
  }
  void caller_left() {
    std::lock_guard lk(mu);
    caller_here = false;
    room = nullptr;
    stream_loop = nullptr;
  }
};

boost::asio::awaitable<Response> finish_in_task(Handler handler, Request& request, PathParams params,
                                                const std::string& pattern) {
  auto run = std::make_shared<Finishing>();
  run->executor = co_await boost::asio::this_coro::executor;
  run->handler = std::move(handler);
  run->params = std::move(params);
  // The body moves to the task's copy (and back for a caller that is there at the end); the rest is copied.
  std::string body = std::move(request.body);
  run->request = request;
  run->request.body = std::move(body);
  run->room = request.build_room;
  if (request.build_room) run->request.build_room = run.get();
  if (request.stream_executor) {
    run->stream_loop = request.stream_executor;
    // The copy lives in `run`, which outlives it: a plain pointer, no cycle.
    run->request.stream_executor = [raw = run.get()] { return raw->stream_executor(); };
  }

  const async::Task task = async::Task::spawn(
      run->executor,
      [run]() -> boost::asio::awaitable<void> { run->keep(co_await run->handler(run->request, run->params)); },
      request.method + " " + pattern);
  // However the wait ends, the caller's cancellation too, the task goes on; from then on it borrows nothing.
  struct Leave {
    Finishing& run;
    ~Leave() { run.caller_left(); }
  } leave{*run};
  const async::TaskEnd end = co_await task.join();
  std::optional<Response> answer;
  {
    std::lock_guard lk(run->mu);
    answer = std::exchange(run->answer, std::nullopt);
  }
  request.body = std::move(run->request.body);
  if (answer) co_return std::move(*answer);
  // The handler failed (logged by the task) or was stopped with the loop.
  if (end == async::TaskEnd::aborted) co_return empty_answer(503);
  co_return text_answer(500, "Internal Server Error");
}

}  // namespace

std::string_view PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return v;
  }
  return {};
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler, HeadCheck head_check,
                 CallerGone gone) {
  const bool finish = finishes(method, gone);
  for (auto& route : routes_) {
    if (route.pattern == pattern) {
      for (const auto& m : route.methods) {
        if (m.name == method) return;
      }
      route.methods.push_back({std::string(method), std::move(handler), std::move(head_check), finish});
      return;
    }
  }
  Route route;
  route.pattern = std::string(pattern);
  for (auto piece : split_path(pattern)) {
    bool param = piece.size() >= 2 && piece.front() == '{' && piece.back() == '}';
    route.segments.push_back({std::string(param ? piece.substr(1, piece.size() - 2) : piece), param});
  }
  route.methods.push_back({std::string(method), std::move(handler), std::move(head_check), finish});
  routes_.push_back(std::move(route));
}

Router::Lookup Router::find(std::string_view method, std::string_view path) const {
  Lookup out;
  auto pieces = split_path(path);
  for (const auto& route : routes_) {
    if (route.segments.size() != pieces.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < pieces.size() && match; ++i) {
      const auto& seg = route.segments[i];
      match = seg.param ? !pieces[i].empty() : seg.text == pieces[i];
    }
    if (!match) continue;

    const Route::Method* chosen = nullptr;
    const Route::Method* get = nullptr;
    bool has_head = false;
    for (const auto& m : route.methods) {
      if (m.name == method && !chosen) chosen = &m;
      if (m.name == "GET") get = &m;
      if (m.name == "HEAD") has_head = true;
    }
    if (!chosen && method == "HEAD") chosen = get;
    if (!chosen) {
      out.kind = Lookup::Kind::no_method;
      for (const auto& m : route.methods) {
        if (!out.allow.empty()) out.allow += ',';
        out.allow += m.name;
        if (m.name == "GET" && !has_head) out.allow += ",HEAD";
      }
      return out;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& seg = route.segments[i];
      if (!seg.param) continue;
      std::string value = uri::decode(pieces[i]);
      if (!text::valid_utf8(value)) {
        out.kind = Lookup::Kind::bad_param;
        out.bad_value = std::string(pieces[i]);
        return out;
      }
      out.params.add(seg.text, std::move(value));
    }
    out.kind = Lookup::Kind::found;
    out.handler = &chosen->handler;
    if (chosen->head_check) out.head_check = &chosen->head_check;
    out.finishes = chosen->finishes;
    out.pattern = &route.pattern;
    return out;
  }
  return out;
}

std::vector<Router::Entry> Router::entries() const {
  std::vector<Entry> out;
  for (const auto& route : routes_) {
    for (const auto& m : route.methods) out.push_back({m.name, route.pattern, static_cast<bool>(m.head_check), m.finishes});
  }
  return out;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  auto found = find(request.method, request.path);
  switch (found.kind) {
    case Lookup::Kind::found:
      if (found.finishes) co_return co_await finish_in_task(*found.handler, request, std::move(found.params), *found.pattern);
      co_return co_await (*found.handler)(request, found.params);
    case Lookup::Kind::no_method: {
      auto res = empty_answer(405);
      res.headers.set("allow", std::move(found.allow));
      co_return res;
    }
    case Lookup::Kind::bad_param:
      co_return text_answer(400, "Invalid URL: Cannot parse `" + found.bad_value + "` to a `String`");
    case Lookup::Kind::no_path:
      break;
  }
  co_return empty_answer(404);
}

}  // namespace tavrel::adapters::http
