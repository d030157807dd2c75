#pragma once
// The user a request's peer socket belongs to, for tests of the owner rule of a hub without a token: the user the
// tests run as (the hub's own), another one, or one that cannot be told.
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "adapters/http/message.hpp"

namespace tavrel::testing {

inline std::uint32_t own_uid() { return static_cast<std::uint32_t>(::geteuid()); }

// The peer's socket is owned by `uid`; none: its owner cannot be told.
inline void peer_owned_by(adapters::http::Request& request, std::optional<std::uint32_t> uid) {
  request.peer_uid = [uid] { return uid; };
}

// A peer of the tests' own user: the owner at this machine.
inline void from_own_user(adapters::http::Request& request) { peer_owned_by(request, own_uid()); }

}  // namespace tavrel::testing
