#include "adapters/host/screen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstring>

#include "adapters/host/status.hpp"
#include "support/async/blocking.hpp"
#include "support/core/file_read.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::host {
namespace {

constexpr std::uint32_t kMinWidth = 320;
constexpr std::uint32_t kMaxWidth = 3840;
constexpr std::uint32_t kDefaultWidth = 1280;

Result<void> create_exclusive(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Error::internal(std::strerror(errno)));
  ::close(fd);
  return {};
}

// The exit status of a tool run within what is left of the limit: true for 0, false for a failure, none when
// the limit passed.
boost::asio::awaitable<std::optional<bool>> run_tool(const HostTools& tools, std::string program,
                                                     std::vector<std::string> args, std::int64_t left_ms) {
  if (left_ms <= 0) co_return std::nullopt;
  async::RunOptions options;
  options.time_limit_ms = left_ms;
  options.stdout_limit = 0;
  options.stderr_limit = 0;
  auto cmd = tools.command(std::move(program), std::move(args));
  auto ran = co_await async::run(std::move(cmd), std::move(options));
  if (!ran) co_return false;
  if (ran->timed_out) co_return std::nullopt;
  co_return ran->status.success();
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<ScreenTempFiles> ScreenTempFiles::create(std::uint64_t number, const std::filesystem::path& temp) {
  const std::string common = "tavrel-screen-" + std::to_string(::getpid()) + "-" + std::to_string(number);
  std::string tmpl = (temp / (common + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(Error::internal(std::strerror(errno)));
  ScreenTempFiles files;
  files.folder_ = tmpl;
  files.full_ = files.folder_ / (common + ".jpg");
  files.scaled_ = files.folder_ / (common + ".s.jpg");
  TAVREL_TRY(create_exclusive(files.full_));
  TAVREL_TRY(create_exclusive(files.scaled_));
  return files;
}

ScreenTempFiles::ScreenTempFiles(ScreenTempFiles&& other) noexcept
    : folder_(std::move(other.folder_)), full_(std::move(other.full_)), scaled_(std::move(other.scaled_)) {
  other.folder_.clear();
}

ScreenTempFiles::~ScreenTempFiles() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::uint32_t capture_width(std::optional<std::uint32_t> w) {
  return w ? std::clamp(*w, kMinWidth, kMaxWidth) : kDefaultWidth;
}

boost::asio::awaitable<std::optional<std::string>> capture_jpeg(const HostTools& tools,
                                                                const ScreenTempFiles& files, std::uint32_t width,
                                                                std::int64_t limit_ms) {
  const std::int64_t deadline = steady_ms() + limit_ms;
  std::vector<std::string> shot_args = {"-x", "-t", "jpg", files.full().string()};
  auto shot = co_await run_tool(tools, tools.screencapture, std::move(shot_args), limit_ms);
  if (!shot) co_return std::nullopt;
  if (!*shot) co_return std::string();
  std::vector<std::string> scale_args = {"-Z",   std::to_string(width),   "-s",
                                         "format", "jpeg", files.full().string(), "--out", files.scaled().string()};
  auto scaled = co_await run_tool(tools, tools.sips, std::move(scale_args), deadline - steady_ms());
  if (!scaled) co_return std::nullopt;
  if (!*scaled) co_return std::string();
  auto read = [path = files.scaled()] { return read_whole_file(path).value_or(std::string()); };
  std::string bytes = co_await async::on_blocking_pool(std::move(read));
  if (steady_ms() > deadline) co_return std::nullopt;
  co_return bytes;
}

boost::asio::awaitable<std::optional<async::Output>> run_shell(const HostTools& tools, std::string command,
                                                               std::int64_t limit_ms) {
  async::RunOptions options;
  options.time_limit_ms = limit_ms;
  auto cmd = tools.command("sh", {"-c", std::move(command)});
  auto ran = co_await async::run(std::move(cmd), std::move(options));
  if (!ran || ran->timed_out) co_return std::nullopt;
  co_return std::move(*ran);
}

std::optional<std::pair<double, double>> parse_bounds(std::string_view output) {
  std::vector<double> numbers;
  while (true) {
    const auto comma = output.find(',');
    if (auto v = read_double(text::trim(output.substr(0, comma)))) numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    output.remove_prefix(comma + 1);
  }
  if (numbers.size() != 4 || !(numbers[2] > 0) || !(numbers[3] > 0)) return std::nullopt;
  return std::pair{numbers[2], numbers[3]};
}

std::pair<std::int64_t, std::int64_t> click_point(double width, double height, double x, double y) {
  auto bound = [](double f) { return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0); };
  return {round_saturating(width * bound(x)), round_saturating(height * bound(y))};
}

std::string click_command(const std::optional<std::string>& kind, std::int64_t px, std::int64_t py) {
  std::string verb = "c:";
  if (kind == "double") verb = "dc:";
  else if (kind == "right") verb = "rc:";
  return "cliclick " + verb + std::to_string(px) + "," + std::to_string(py);
}

std::string type_commands(std::string_view text) {
  std::string out;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    out += "t:";
    for (char c : piece) {
      if (c != '\r') out += c;
    }
    out += '\n';
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

bool key_allowed(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
  });
}

}  // namespace tavrel::adapters::host
