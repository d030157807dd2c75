#include "adapters/host/power.hpp"

#include <system_error>

#include "adapters/host/status.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::host {

std::optional<std::filesystem::path> power_script(const settings::EnvLookup& env,
                                                  const std::filesystem::path& data_dir) {
  std::filesystem::path path;
  if (auto set = settings::env_var("TAVREL_POWER_CMD", env)) {
    path = *set;
  } else {
    path = data_dir / "bin" / "mac-power.sh";
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<json::Value> last_json_line(std::string_view text) {
  const auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto v = json::parse(text::trim(*it))) return std::move(*v);
  }
  return std::nullopt;
}

std::optional<json::Value> parse_state(std::string_view output) {
  auto v = last_json_line(output);
  if (!v || !v->is_object() || !v->get("locked").is_bool()) return std::nullopt;
  return v;
}

boost::asio::awaitable<Result<json::Value>> run_power(const HostTools& tools, std::int64_t limit_ms,
                                                      std::optional<std::filesystem::path> script, std::string word) {
  if (!script) co_return std::unexpected(Error::unavailable(std::string(kNoScript)));
  async::RunOptions options;
  options.time_limit_ms = limit_ms;
  auto cmd = tools.command(script->string(), {std::move(word)});
  auto ran = co_await async::run(std::move(cmd), std::move(options));
  if (!ran) co_return std::unexpected(Error::internal(ran.error().text));
  if (ran->timed_out) co_return std::unexpected(Error::timeout(std::string(kStalled)));
  if (auto state = parse_state(text::to_valid_utf8(ran->out))) co_return std::move(*state);
  co_return std::unexpected(Error::upstream(std::string(text::trim(text::to_valid_utf8(ran->err)))));
}

}  // namespace tavrel::adapters::host
