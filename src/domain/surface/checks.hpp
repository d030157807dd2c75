#pragma once
// The checks a browser-surface command or question passes before the hub relays it to the clients.
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/surface/surface.hpp"
#include "support/core/result.hpp"

namespace tavrel::domain::surface {

// An address to open, normalised: trimmed, the scheme of an http or https address in lower case, and a bare
// address given "http://" (local hosts: localhost…, 127.…, 0.0.0.0…) or "https://" (any other). Refused
// (kind invalid, the Korean text) when empty, holding white space, or naming another scheme.
Result<std::string> check_open_url(std::string_view url);

// The question to send: unchanged, or with the address of "tab_new" normalised. Refused (kind invalid) for a
// click or hover without a target, an empty key, or a wait over 12000 ms.
Result<domain::SurfaceQuery> check_surface_target(domain::SurfaceQuery query);

// The longest wait a "wait" action may ask for, in ms.
inline constexpr std::uint32_t kMaxSurfaceWaitMs = 12000;

}  // namespace tavrel::domain::surface
