#include "adapters/fleet/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "support/async/blocking.hpp"
#include "support/core/file_read.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::fleet {

std::filesystem::path AuditLog::rotated_path() const {
  auto out = path_;
  out.replace_extension("jsonl.1");
  return out;
}

void AuditLog::append(const json::Value& entry) {
  std::string line = json::write(entry);
  line += '\n';
  std::lock_guard lock(mu_);
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  if (!ec && size > kRotateAbove) std::filesystem::rename(path_, rotated_path(), ec);
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A last line left without its line feed (a crash, a full disk) is closed off first, so that it does not swallow
  // this one.
  if (off_t size = ::lseek(fd, 0, SEEK_END); size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // One write of the whole line; a short write leaves a cut line, which readers skip.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void AuditLog::append_denial(std::string_view ip, std::string_view why) {
  append(json::Value::object({{"node", "-"},
                              {"ok", false},
                              {"status", "denied"},
                              {"ts", static_cast<long long>(clock_ ? clock_->now_ms() : 0)},
                              {"verb", "denied"},
                              {"what", json::Value::object({{"ip", ip}, {"why", why}})}}));
}

json::Array last_entries(std::string_view text, std::size_t n, const std::optional<std::string>& node) {
  json::Array taken;
  std::size_t end = text.size();
  while (taken.size() < n && end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The final line feed ends the last line; it does not open an empty one.
    auto parsed = json::parse(line);
    if (!parsed) continue;
    if (node) {
      const json::Value* who = parsed->find("node");
      if (!who || !who->is_string() || who->as_string() != *node) continue;
    }
    taken.push_back(std::move(*parsed));
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

boost::asio::awaitable<json::Array> read_last_entries(std::optional<std::filesystem::path> path, std::size_t n,
                                                      std::optional<std::string> node) {
  std::string text;
  if (path) {
    auto job = [path = *path] { return read_whole_file(path); };
    auto content = co_await async::on_blocking_pool(std::move(job));
    if (content && text::valid_utf8(*content)) text = std::move(*content);
  }
  co_return last_entries(text, n, node);
}

}  // namespace tavrel::adapters::fleet
