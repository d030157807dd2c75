#include "adapters/fleet/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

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

}  // namespace tavrel::adapters::fleet
