#pragma once
// Outgoing HTTPS requests that expect a JSON answer, made through the `curl` program: the request body goes
// to curl on standard input and the header lines (which may hold a secret) through an owner-only temporary
// file, so neither appears on a command line. Gives the HTTP status and the body text; callers parse it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::curl_json {

// How long the run may take beyond the request's own time limit before curl is killed.
inline constexpr std::chrono::milliseconds kGrace{2000};

struct Answer {
  std::uint16_t status = 0;
  std::string body;
  bool operator==(const Answer&) const = default;
};

// Runs one request. Errors: kind timeout with "{seconds}초 안에 답이 오지 않았어요" when the time limit
// plus the grace passed; kind upstream with curl's own message (at most 200 characters) when no HTTP status
// came back; kind internal with the system's text when the header file, the start, the body write or the
// wait failed. A 404 or 500 answer is a normal result. `grace` is for tests.
boost::asio::awaitable<Result<Answer>> request(std::string method, std::string url,
                                               std::vector<std::string> headers, std::optional<std::string> body,
                                               std::chrono::duration<double> timeout,
                                               std::chrono::milliseconds grace = kGrace);

// The curl program: TAVREL_CURL as written when set and not empty, else a Homebrew curl when one exists,
// else "curl" from the search path.
std::string curl_path(const settings::EnvLookup& env = settings::process_env);

// The whole seconds of a time limit, as given ("0" for half a second).
std::uint64_t whole_seconds(std::chrono::duration<double> timeout);

// "{seconds}초 안에 답이 오지 않았어요".
std::string timeout_text(std::uint64_t seconds);

// The arguments after the program: "--silent", "--show-error", "--compressed", "--max-time" N (at least 1),
// "-X" method, "-H" "@"+header file, "--write-out" "\n%{http_code}", the URL, and "--data-binary" "@-" when
// a body is given.
std::vector<std::string> command_args(std::string_view method, std::string_view url,
                                      const std::filesystem::path& header_file,
                                      std::chrono::duration<double> timeout, bool has_body);

// Reads what curl wrote: the text after the last line break is the status (1-65535), the text before it the
// body; without a status, curl's standard error (trimmed, at most 200 characters) is the error.
Result<Answer> parse_output(std::string_view out, std::string_view err);

// The header lines in a new owner-only (0600) file "tavrel-curl-{uuid}.h" in the temporary folder, joined by
// "\n". Removed when the object goes, whatever ended the request.
class HeaderFile {
 public:
  static Result<HeaderFile> create(const std::vector<std::string>& headers,
                                   const std::optional<std::filesystem::path>& folder = std::nullopt);
  HeaderFile(HeaderFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  HeaderFile& operator=(HeaderFile&&) = delete;
  HeaderFile(const HeaderFile&) = delete;
  ~HeaderFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit HeaderFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tavrel::adapters::curl_json
