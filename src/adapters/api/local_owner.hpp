#pragma once
// Who counts as the owner at this machine when the hub has no token: shared by the access guard and the
// terminal gate.
#include "adapters/http/message.hpp"

namespace tavrel::adapters::http_api {

// A loopback peer that named a loopback host (localhost, 127.0.0.1, [::1] ...) and did not come through the
// tunnel or another proxy (no cf-connecting-ip, Forwarded or X-Forwarded-For).
bool is_local_owner(const http::Request& request);

}  // namespace tavrel::adapters::http_api
