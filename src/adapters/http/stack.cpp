#include "adapters/http/stack.hpp"

#include "adapters/http/sse.hpp"

namespace tavrel::adapters::http {

Stack::Stack(Router router, CorsPolicy cors, Guard guard, BodyCallers callers)
    : router_(std::move(router)), cors_(std::move(cors)), guard_(std::move(guard)), callers_(std::move(callers)) {}

void Stack::finish(const Request& request, Response& response) const {
  std::optional<Coding> coding;
  if (auto values = request.headers.get_all("accept-encoding"); values.size() == 1) {
    coding = negotiate_coding(values.front());
  } else if (!values.empty()) {
    std::string joined;
    for (auto v : values) {
      if (!joined.empty()) joined += ',';
      joined += v;
    }
    coding = negotiate_coding(joined);
  }
  compress_answer(response, coding);
  cors_.decorate(request, response);
}

std::optional<Response> Stack::refuse_head(const Request& head) {
  if (head.method == "OPTIONS") return std::nullopt;
  auto found = router_.find(head.method, head.path);
  if (found.kind != Router::Lookup::Kind::found || !found.head_check) return std::nullopt;
  auto refused = (*found.head_check)(head);
  if (refused) finish(head, *refused);
  return refused;
}

bool Stack::takes_body(const Request& head) {
  if (head.method != "POST" && head.method != "PUT" && head.method != "PATCH") return false;
  return router_.find(head.method, head.path).kind == Router::Lookup::Kind::found;
}

BodyCaller Stack::body_caller(const Request& head) { return callers_ ? callers_(head) : BodyCaller{}; }

boost::asio::awaitable<Response> Stack::serve(Request& request) {
  // CORS, outermost: every OPTIONS request is a preflight answer, whatever the path.
  if (request.method == "OPTIONS") co_return cors_.preflight(request);

  Next inner = [this](Request& r) -> boost::asio::awaitable<Response> {
    r.body_limit = kBodyLimit;  // the body limit, innermost: readers refuse a longer body
    return router_.dispatch(r);
  };
  // NOTE: no co_await inside ?: here; g++ 12 miscompiles it for class types.
  Response response;
  if (guard_) {
    response = co_await guard_(request, inner);
  } else {
    response = co_await inner(request);
  }

  finish(request, response);

  if (request.method == "HEAD") {
    if (auto* stream = response.body.stream(); stream && stream->source) stream->source->close();
    if (auto size = response.body.size(); size && response.status >= 200 && response.status != 204 &&
                                          response.status != 304) {
      response.headers.set("content-length", std::to_string(*size));
    }
    response.body = Body();
  }
  co_return response;
}

}  // namespace tavrel::adapters::http
