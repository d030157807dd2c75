#include "adapters/starter/office.hpp"

#include <string_view>

#include "support/core/atomic_file.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::starter {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::starter";

}  // namespace

Result<void> write_office(const std::filesystem::path& file, const std::string& text) {
  auto written = write_file_unique_tmp(file, text);
  if (written) return ok();
  log::warn(kTarget, "office.md 를 저장하지 못했다", {{"error", written.error().detail}});
  return fail(with_system_reason(written.error()));
}

}  // namespace tavrel::adapters::starter
