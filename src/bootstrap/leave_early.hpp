#pragma once
// The process's early exits: the ends before main's normal return that cannot wait for what still runs (a cut start
// whose jobs outlive their limit, tasks that did not end, the forced stop on the stop signals' thread).
#include <initializer_list>
#include <string_view>

#include "support/core/log.hpp"

namespace tavrel::bootstrap {

// Ends the process at once with `status`, as a crash at that moment would (no destructors, no loop torn down, the
// data folder's lock left to the kernel), but with its say: `line` as a WARN with `fields` (nothing when empty, for
// an end whose cause was logged when it was found), the programs the hub started ended (their groups killed and
// reaped), and what standard output and standard error hold written out. Callable from any thread.
[[noreturn]] void leave_early(int status, std::string_view line, std::initializer_list<log::Field> fields = {});

}  // namespace tavrel::bootstrap
