#include "adapters/starter/office.hpp"

#include <string_view>
#include <utility>

#include "support/async/blocking.hpp"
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

boost::asio::awaitable<Result<void>> save_office(std::filesystem::path file, std::string text) {
  // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto job = [file = std::move(file), text = std::move(text)] { return write_office(file, text); };
  co_return co_await async::on_blocking_pool_to_end(std::move(job));
}

}  // namespace tavrel::adapters::starter
