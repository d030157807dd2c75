#include "adapters/starter/catalog.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "support/async/blocking.hpp"
#include "support/core/file_read.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::starter";

// The whole file as UTF-8 text; none when it is no readable regular file or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  if (!names_regular_file(path)) return std::nullopt;
  auto bytes = read_whole_file(path);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

namespace starter {

domain::Starter load(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return domain::Starter::builtin();
  auto text = read_text(*data_dir / "starter.json");
  if (!text) return domain::Starter::builtin();
  auto catalog = domain::starter::validate(*text);
  if (catalog) return std::move(*catalog);
  log::warn(kTarget, "데이터 폴더의 starter.json 을 못 읽어 기본판을 쓴다", {{"error", catalog.error()}});
  return domain::Starter::builtin();
}

json::Value load_browse(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) {
    if (auto bytes = read_whole_file(*data_dir / "browse.json")) {
      if (auto doc = json::parse(*bytes); doc && doc->get("categories").is_array()) return std::move(*doc);
    }
  }
  auto builtin = json::parse(domain::starter::builtin_browse_text());
  return builtin ? std::move(*builtin) : json::Value::object({{"categories", json::Value::array()}});
}

boost::asio::awaitable<domain::Starter> read_catalog(std::optional<std::filesystem::path> data_dir) {
  // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto job = [data_dir = std::move(data_dir)] { return load(data_dir); };
  co_return co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<json::Value> read_browse(std::optional<std::filesystem::path> data_dir) {
  auto job = [data_dir = std::move(data_dir)] { return load_browse(data_dir); };
  co_return co_await async::on_blocking_pool(std::move(job));
}

}  // namespace starter
}  // namespace tavrel::adapters
