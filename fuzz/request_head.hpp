#pragma once
// The request heads of the harnesses that judge who sent a request, and the hub they judge it on. A head is
// "METHOD target" on the first line, then "name: value" header lines (lines without a colon are skipped), from
// the loopback address. The hub has a hub token, the committed token vectors' identity (its time on the hub's
// clock) and one replaced token; it reads no settings.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/guard/token_guard.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/crypto.hpp"
#include "support/core/text.hpp"
#include "token_vectors.hpp"

namespace tavrel::fuzz {

inline constexpr std::string_view kHubToken = "hub-token-of-the-fuzzed-hub";
inline constexpr std::string_view kRetiredToken = "an-earlier-hub-token-now-replaced";

class VectorsIdentity final : public adapters::token_guard::IdentitySource {
 public:
  std::shared_ptr<const adapters::token_guard::HubIdentity> current() const override { return token_vectors().identity; }
};

inline adapters::http_api::ApiState token_hub() {
  namespace http_api = adapters::http_api;
  http_api::ApiState s(std::make_shared<async::ManualClock>(token_vectors().now * 1000));
  s.hub_token = std::string(kHubToken);
  s.identity = std::make_shared<VectorsIdentity>();
  auto access = std::make_shared<http_api::AccessSettings>();
  access->marks = std::make_shared<adapters::token_guard::TokenMarks>(
      std::vector<std::string>{crypto::sha256_hex(kRetiredToken)});
  s.access = std::move(access);
  s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return s;
}

inline adapters::http::Request request_of(std::string_view input) {
  adapters::http::Request request;
  request.peer = "127.0.0.1";
  const auto first = input.substr(0, input.find('\n'));
  input.remove_prefix(std::min(input.size(), first.size() + 1));
  const auto space = first.find(' ');
  request.method = std::string(first.substr(0, space));
  adapters::http::split_target(space == std::string_view::npos ? std::string_view("/") : first.substr(space + 1),
                               request);
  while (!input.empty()) {
    const auto line = input.substr(0, input.find('\n'));
    input.remove_prefix(std::min(input.size(), line.size() + 1));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.add(std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace tavrel::fuzz
