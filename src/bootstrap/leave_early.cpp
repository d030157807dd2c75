#include "bootstrap/leave_early.hpp"

#include <cstdio>
#include <cstdlib>

#include "support/async/process/process.hpp"

namespace tavrel::bootstrap {

namespace {
constexpr std::string_view kTarget = "tavrel_server";
}  // namespace

void leave_early(int status, std::string_view line, std::initializer_list<log::Field> fields) {
  if (!line.empty()) log::warn(kTarget, line, fields);
  async::end_children();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tavrel::bootstrap
