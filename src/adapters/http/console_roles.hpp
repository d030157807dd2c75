#pragma once
// What the head office's console users may open: the role table, the console-token shape and the switch for
// remote operation by the head office.
#include <cstddef>
#include <string_view>

#include "domain/fleet/console.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::http {

// A presented token is tried as a console-user token only from this many characters on (console tokens are far
// longer); shorter texts are left to the handlers' checks.
inline constexpr std::size_t kMinConsoleTokenLength = 3001;

// At least kMinConsoleTokenLength characters with exactly two dots.
bool console_shaped(std::string_view token);

// The role table: any method below /api/fleet for `ops`; otherwise GET or HEAD on the listed read routes, per
// role. Trailing slashes are dropped; pieces compare exactly, `{id}` standing for any one piece.
bool role_allows(domain::console::Role role, std::string_view method, std::string_view path);

// Remote operation by the head office is on unless TAVREL_HQ_OPS is exactly "0". Read on every call.
bool hq_ops_enabled(const settings::EnvLookup& env = settings::process_env);

}  // namespace tavrel::adapters::http
