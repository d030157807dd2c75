#pragma once
// The answer of a fleet service's reply: 200 with its object, else the JSON error with its text.
#include "adapters/api/kit.hpp"
#include "adapters/http/message.hpp"
#include "app/fleet/reply.hpp"

namespace tavrel::adapters::http_fleet {

inline http::Response reply_answer(const app::fleet::Reply& reply) {
  if (reply.status == 200) return http::json_answer(200, json::write(reply.body));
  return http_api::json_error(reply.status, reply.text);
}

}  // namespace tavrel::adapters::http_fleet
