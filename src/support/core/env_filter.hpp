#pragma once
// Which variables of the hub's own environment a program started for a remote user (a terminal session)
// may inherit. The hub's environment holds its secrets (tokens, tunnel and database settings, cloud and
// model-vendor credentials), so only a short list of ordinary names passes.
#include <string_view>

namespace tavrel::settings {

// True when a child program may receive the variable of this name. Names are compared after ASCII
// upper-casing (so "Path" passes as "PATH"); a name that holds a secret-looking part is refused before any
// allow rule is tried. Pure: no state, no I/O.
bool is_safe_env_name(std::string_view name);

}  // namespace tavrel::settings
