#include "adapters/api/kit.hpp"

#include "support/core/json/json.hpp"

namespace tavrel::adapters::http_api {

// ---- errors ----

unsigned status_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid: return 400;
    case ErrorKind::unauthorized: return 401;
    case ErrorKind::forbidden: return 403;
    case ErrorKind::not_found: return 404;
    case ErrorKind::conflict: return 409;
    case ErrorKind::too_large: return 413;
    case ErrorKind::too_many: return 429;
    case ErrorKind::upstream: return 502;
    case ErrorKind::unavailable: return 503;
    case ErrorKind::timeout: return 504;
    case ErrorKind::internal: return 500;
  }
  return 500;
}

http::Response json_error(unsigned status, std::string_view text) {
  std::string body = "{\"error\":";
  json::append_quoted(body, text);
  body += '}';
  return http::json_answer(status, std::move(body));
}

http::Response error_answer(const Error& error) { return json_error(status_of(error.kind), error.text); }

http::Response value_answer(unsigned status, const json::Value& body) {
  return http::json_answer(status, json::write(body));
}

http::Response refusal_answer(const json::HttpRefusal& refusal) {
  return http::text_answer(static_cast<unsigned>(refusal.status), refusal.body);
}

http::Response body_too_large_answer() { return refusal_answer(json::body_too_large()); }

const domain::console::User* console_user_of(const http::Request& request) {
  return request.extensions.get<domain::console::User>();
}

}  // namespace tavrel::adapters::http_api
