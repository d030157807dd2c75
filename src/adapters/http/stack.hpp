#pragma once
// The route table wrapped in its layers, outermost first: CORS, response compression, the access guard and the
// body limit. This is the one Service the server runs.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "adapters/http/layers.hpp"
#include "adapters/http/router.hpp"
#include "adapters/http/server.hpp"

namespace tavrel::adapters::http {

// The rest of the stack as the access guard sees it.
using Next = std::function<boost::asio::awaitable<Response>(Request&)>;
// The access guard: sees every request but OPTIONS before the body limit and the routes; may answer itself.
using Guard = std::function<boost::asio::awaitable<Response>(Request&, const Next&)>;

// Whom a body's room in the body budget is counted for (Service::body_caller).
using BodyCallers = std::function<BodyCaller(const Request&)>;

class Stack final : public Service {
 public:
  // Without `callers` every body counts for one caller nobody named (Service::body_caller's default).
  Stack(Router router, CorsPolicy cors, Guard guard, BodyCallers callers = {});

  // OPTIONS is answered by the CORS layer itself. A HEAD answer keeps its headers (Content-Length included) and
  // loses its body.
  boost::asio::awaitable<Response> serve(Request& request) override;
  // The head check of the request's route, if it has one; a refusal passes the outer layers (compression, CORS)
  // as any answer does. OPTIONS is never refused here.
  std::optional<Response> refuse_head(const Request& head) override;
  // Only a route whose method carries a body (POST, PUT, PATCH) takes one. Every other request (OPTIONS, a GET,
  // HEAD or DELETE, an unknown path or method) is answered the same with or without a body, which is left unread.
  bool takes_body(const Request& head) override;
  BodyCaller body_caller(const Request& head) override;

  const Router& router() const { return router_; }

 private:
  // The outer layers every answer passes: compression for the request's Accept-Encoding, then CORS.
  void finish(const Request& request, Response& response) const;

  Router router_;
  CorsPolicy cors_;
  Guard guard_;
  BodyCallers callers_;
};

}  // namespace tavrel::adapters::http
