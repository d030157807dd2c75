#pragma once
// Runs coroutines of the HTTP layer to completion in tests, without a server.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "adapters/http/message.hpp"
#include "adapters/http/own_user.hpp"
#include "support/run_coro.hpp"

namespace tavrel::testing {

inline adapters::http::Request make_request(std::string method, std::string path,
                                            std::initializer_list<std::pair<std::string, std::string>> headers = {},
                                            std::string body = {}) {
  adapters::http::Request r;
  r.method = std::move(method);
  auto q = path.find('?');
  r.path = path.substr(0, q);
  if (q != std::string::npos) r.query = path.substr(q + 1);
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  if (!r.headers.has("host")) r.headers.add("host", "127.0.0.1:8788");
  r.body = std::move(body);
  r.peer = "127.0.0.1";
  // The peer's socket is the tests' own user's: the owner at this machine of a hub without a token.
  from_own_user(r);
  return r;
}

inline std::string header_or(const adapters::http::Response& r, std::string_view name, std::string fallback = "<none>") {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : fallback;
}

}  // namespace tavrel::testing
