#include "adapters/http/router.hpp"

#include <boost/container/small_vector.hpp>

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

}  // namespace

std::string_view PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return v;
  }
  return {};
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler, HeadCheck head_check) {
  for (auto& route : routes_) {
    if (route.pattern == pattern) {
      for (const auto& m : route.methods) {
        if (m.name == method) return;
      }
      route.methods.push_back({std::string(method), std::move(handler), std::move(head_check)});
      return;
    }
  }
  Route route;
  route.pattern = std::string(pattern);
  for (auto piece : split_path(pattern)) {
    bool param = piece.size() >= 2 && piece.front() == '{' && piece.back() == '}';
    route.segments.push_back({std::string(param ? piece.substr(1, piece.size() - 2) : piece), param});
  }
  route.methods.push_back({std::string(method), std::move(handler), std::move(head_check)});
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
    return out;
  }
  return out;
}

std::vector<Router::Entry> Router::entries() const {
  std::vector<Entry> out;
  for (const auto& route : routes_) {
    for (const auto& m : route.methods) out.push_back({m.name, route.pattern, static_cast<bool>(m.head_check)});
  }
  return out;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  auto found = find(request.method, request.path);
  switch (found.kind) {
    case Lookup::Kind::found:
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
