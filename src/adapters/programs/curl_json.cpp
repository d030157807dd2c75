#include "adapters/programs/curl_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "support/async/process/process.hpp"
#include "support/core/text.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::adapters::curl_json {
namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Runs the prepared command: the body (if any) to its input, which then closes; output collected until it
// ends or the time limit kills it.
boost::asio::awaitable<Result<Answer>> write_body(async::Command cmd, std::optional<std::string> body,
                                                  std::int64_t limit_ms, std::uint64_t seconds) {
  async::RunOptions options;
  options.input = std::move(body);
  options.time_limit_ms = std::max<std::int64_t>(1, limit_ms);
  auto run = co_await async::run(std::move(cmd), std::move(options));
  if (!run) co_return fail(std::move(run.error()));
  if (run->timed_out) co_return fail(Error::timeout(timeout_text(seconds)));
  co_return parse_output(run->out, run->err);
}

}  // namespace

boost::asio::awaitable<Result<Answer>> request(std::string method, std::string url,
                                               std::vector<std::string> headers, std::optional<std::string> body,
                                               std::chrono::duration<double> timeout,
                                               std::chrono::milliseconds grace) {
  auto file = HeaderFile::create(headers);
  if (!file) co_return fail(std::move(file.error()));
  async::Command cmd;
  cmd.program = curl_path();
  cmd.args = command_args(method, url, file->path(), timeout, body.has_value());
  double limit = std::max(0.0, timeout.count()) * 1000.0 + static_cast<double>(grace.count());
  auto limit_ms = static_cast<std::int64_t>(std::min(limit, 9.0e15));
  // The header file lives until the run has ended, whichever way it ends (cancellation included).
  co_return co_await write_body(std::move(cmd), std::move(body), limit_ms, whole_seconds(timeout));
}

std::string curl_path(const settings::EnvLookup& env) {
  // Read as written: no trimming and no CORVESSA_ fallback for this one.
  if (auto v = env("TAVREL_CURL"); v && !v->empty()) return *v;
  for (const char* brew : {"/opt/homebrew/opt/curl/bin/curl", "/usr/local/opt/curl/bin/curl"}) {
    std::error_code ec;
    if (std::filesystem::exists(brew, ec)) return brew;
  }
  return "curl";
}

std::uint64_t whole_seconds(std::chrono::duration<double> timeout) {
  double s = timeout.count();
  if (!(s > 0)) return 0;  // negative and NaN alike
  if (s >= 1e18) return static_cast<std::uint64_t>(1e18);
  return static_cast<std::uint64_t>(std::floor(s));
}

std::string timeout_text(std::uint64_t seconds) { return std::to_string(seconds) + "초 안에 답이 오지 않았어요"; }

namespace {

// "@<path>": curl reads the header lines from the file. (Built by insert: g++ 12 warns falsely about
// `"@" + string` once inlined in Release.)
std::string header_option(const std::filesystem::path& header_file) {
  std::string option = header_file.string();
  option.insert(0, 1, '@');
  return option;
}

}  // namespace

std::vector<std::string> command_args(std::string_view method, std::string_view url,
                                      const std::filesystem::path& header_file,
                                      std::chrono::duration<double> timeout, bool has_body) {
  std::vector<std::string> args = {
      "--silent",
      "--show-error",
      "--compressed",
      "--max-time",
      std::to_string(std::max<std::uint64_t>(1, whole_seconds(timeout))),
      "-X",
      std::string(method),
      "-H",
      header_option(header_file),
      "--write-out",
      "\n%{http_code}",
      std::string(url),
  };
  if (has_body) {
    args.emplace_back("--data-binary");
    args.emplace_back("@-");
  }
  return args;
}

Result<Answer> parse_output(std::string_view out_bytes, std::string_view err) {
  std::string out = text::to_valid_utf8(out_bytes);
  auto nl = out.rfind('\n');
  std::string_view status_text = nl == std::string::npos ? std::string_view(out) : std::string_view(out).substr(nl + 1);
  std::string body = nl == std::string::npos ? std::string() : out.substr(0, nl);
  status_text = text::trim(status_text);
  if (!status_text.empty() && status_text.front() == '+') status_text.remove_prefix(1);
  bool digits = !status_text.empty() && status_text.size() <= 5 &&
                status_text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    unsigned long n = std::stoul(std::string(status_text));
    if (n >= 1 && n <= 65535) return Answer{static_cast<std::uint16_t>(n), std::move(body)};
  }
  std::string message(text::take_chars(text::trim(text::to_valid_utf8(err)), 200));
  return fail(Error::upstream(std::move(message)));
}

Result<HeaderFile> HeaderFile::create(const std::vector<std::string>& headers,
                                      const std::optional<std::filesystem::path>& folder) {
  std::filesystem::path dir;
  if (folder) {
    dir = *folder;
  } else {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail(Error::internal(ec.message()));
  }
  std::string joined;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) joined += '\n';
    joined += headers[i];
  }
  // A fresh random name created exclusively, owner-only, never through a symbolic link: what mkstemp
  // guarantees, with the name this file is known by.
  std::filesystem::path path = dir / ("tavrel-curl-" + new_uuid_v4() + ".h");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::internal(errno_text(errno)));
  HeaderFile file(path);  // from here on the file goes away on every path
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::internal(errno_text(err)));
  }
  std::string_view rest = joined;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error::internal(errno_text(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(Error::internal(errno_text(errno)));
  return file;
}

HeaderFile::~HeaderFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tavrel::adapters::curl_json
