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
// What becomes of a route's work when its caller goes away (an HTTP/1.1 caller that closes, an HTTP/2 stream reset)
// before the answer.
enum class CallerGone {
  // The default: a write method (POST, PUT, PATCH, DELETE) finishes, every other method is let go.
  by_method,
  // The handler runs in a task of the hub (its loop's group, which shutdown stops): once begun it runs to its end
  // whether the caller stays or not, and a caller that goes only drops the answer. No route's change is cut between
  // two of its writes.
  finish,
  // The handler is cancelled at its next wait: for reads, event streams, and writes that wait for something before
  // they write (a node's answer, a claim's wait) or that keep a rule of their own for a caller that leaves (the send:
  // called off before its first write, the hub's to finish after it).
  let_go,
};

// A route's check of a request's head, run before its body is read (Service::refuse_head): the refusal its handler
// would give for the credentials the head carries, none when they pass. Never waits.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

class Router {
 public:
  // Registers one method of a path pattern such as "/api/threads/{id}/messages"; a "{name}" piece matches one
  // whole, non-empty path segment. Registering a method twice for the same pattern keeps the first.
  // `gone` says what a caller's going away does to the handler's work (CallerGone).
  void add(std::string_view method, std::string_view pattern, Handler handler, HeadCheck head_check = {},
           CallerGone gone = CallerGone::by_method);

  // What the table says about a method and a raw (still encoded) path.
  struct Lookup {
    enum class Kind { found, no_path, no_method, bad_param } kind = Kind::no_path;
    const Handler* handler = nullptr;  // found only
    const HeadCheck* head_check = nullptr;  // found only, when the route has one
    bool finishes = false;             // found only: the handler is the hub's to finish (CallerGone::finish)
    const std::string* pattern = nullptr;  // found only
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
    bool finishes = false;  // CallerGone::finish, the default resolved
  };
  std::vector<Entry> entries() const;

  // Runs the matching handler. A HEAD request runs the GET handler (the body is dropped further out); an
  // unknown path answers 404 and a known path with another method 405 with `Allow`, both with empty bodies.
  // A handler that finishes runs on a copy of the request, in a task on the caller's executor; cancelling the
  // caller's wait for it only drops its answer.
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
      bool finishes = false;
    };
    std::vector<Method> methods;  // registration order
  };
  std::vector<Route> routes_;
};

}  // namespace tavrel::adapters::http
