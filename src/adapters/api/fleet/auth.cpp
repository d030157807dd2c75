#include "adapters/api/fleet/auth.hpp"

#include "support/core/crypto.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::auth {

const std::string& hq_ops_secret() {
  static const std::string secret = crypto::hex_lower(crypto::random_bytes(32));
  return secret;
}

void record_denial(const http_api::ApiState& state, const http::Headers& headers, std::string_view reason) {
  auto header = headers.get("cf-connecting-ip");
  std::string ip = header ? text::to_valid_utf8(*header) : std::string("local");
  if (state.denials) state.denials->append_denial(ip, reason);
  log::warn("tavrel_server::http_fleet::auth", "fleet: 거부", {{"ip", ip}, {"why", reason}});
}

}  // namespace tavrel::adapters::auth
