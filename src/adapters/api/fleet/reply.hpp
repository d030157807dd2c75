#pragma once
// The answer of a fleet service's reply: 200 with its object, else the JSON error with its text; the JSON error of
// a fleet service's refusal.
#include "adapters/api/kit.hpp"
#include "adapters/http/message.hpp"
#include "app/fleet/reply.hpp"

namespace tavrel::adapters::http_fleet {

inline http::Response reply_answer(const app::fleet::Reply& reply) {
  if (reply.status == 200) return http::json_answer(200, json::write(reply.body));
  return http_api::json_error(reply.status, reply.text);
}

inline http::Response refusal_answer(const app::fleet::Refusal& refusal) {
  return http_api::json_error(refusal.status, refusal.text);
}

}  // namespace tavrel::adapters::http_fleet
