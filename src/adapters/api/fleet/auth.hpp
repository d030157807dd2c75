#pragma once
// Fleet access helpers shared with the hub token checks: the per-process HQ-ops secret and the denial recorder.
#include <string>
#include <string_view>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"

namespace tavrel::adapters::auth {

// The value of the internal header x-tavrel-hq-ops: 32 random bytes as 64 lower-case hex digits, made at first
// use and kept until the process ends. Only the access guard ever writes the header.
const std::string& hq_ops_secret();

// Records a refused credential: appends the denial line to the fleet audit log (through the state's denial
// sink) and logs WARN "fleet: 거부" {ip, why}. ip is the cf-connecting-ip value (invalid UTF-8 replaced) or
// "local". Never fails towards the caller.
void record_denial(const http_api::ApiState& state, const http::Headers& headers, std::string_view reason);

}  // namespace tavrel::adapters::auth
