#pragma once
// The route table: methods and path patterns with named parameters, in registration order.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/http/message.hpp"

namespace tavrel::adapters::http {

// The values of a route's path parameters, percent-decoded, in pattern order.
class PathParams {
 public:
  // The value of the named parameter; empty when the pattern has no such name.
  std::string_view get(std::string_view name) const;
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A route's handler. The request lives until the returned answer is complete.
using Handler = std::function<boost::asio::awaitable<Response>(Request&, const PathParams&)>;
// A route's check of a request's head, run before its body is read (Service::refuse_head): the refusal its handler
// would give for the credentials the head carries, none when they pass. Never waits.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

class Router {
 public:
  // Registers one method of a path pattern such as "/api/threads/{id}/messages"; a "{name}" piece matches one
  // whole, non-empty path segment. Registering a method twice for the same pattern keeps the first.
  void add(std::string_view method, std::string_view pattern, Handler handler, HeadCheck head_check = {});

  // What the table says about a method and a raw (still encoded) path.
  struct Lookup {
    enum class Kind { found, no_path, no_method, bad_param } kind = Kind::no_path;
    const Handler* handler = nullptr;  // found only
    const HeadCheck* head_check = nullptr;  // found only, when the route has one
    PathParams params;                 // found only
    std::string allow;                 // no_method: the path's methods, e.g. "GET,HEAD,POST"
    std::string bad_value;             // bad_param: the raw segment that did not decode
  };
  Lookup find(std::string_view method, std::string_view path) const;

  // The table's entries, in registration order: each method of each pattern, and whether it has a head check.
  struct Entry {
    std::string method;
    std::string pattern;
    bool head_checked = false;
  };
  std::vector<Entry> entries() const;

  // Runs the matching handler. A HEAD request runs the GET handler (the body is dropped further out); an
  // unknown path answers 404 and a known path with another method 405 with `Allow`, both with empty bodies.
  boost::asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    struct Method {
      std::string name;
      Handler handler;
      HeadCheck head_check;
    };
    std::vector<Method> methods;  // registration order
  };
  std::vector<Route> routes_;
};

}  // namespace tavrel::adapters::http
