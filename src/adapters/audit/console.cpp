#include "adapters/audit/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/async/blocking.hpp"
#include "support/core/crypto.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::audit {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::audit::console";

// The whole file; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buf.str();
  if (!text::valid_utf8(text)) return std::nullopt;
  return text;
}

// The lines of the text: split at line feeds, a carriage return before one dropped, a last line without a line
// feed kept, the empty remainder after the last line feed not.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Every line that parses as JSON, in file order.
json::Array readable_entries(std::string_view text) {
  json::Array out;
  for (auto line : lines_of(text)) {
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `bytes` at the end of the file, creating it; the error text on failure.
std::optional<std::string> append_bytes(const std::filesystem::path& path, std::string line) {
  Fd f{::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600)};
  if (f.fd < 0) return std::string(std::strerror(errno));
  // A line left without its line feed (a crash, a full disk) is closed off first, so that it does not swallow
  // this entry.
  if (off_t size = ::lseek(f.fd, 0, SEEK_END); size > 0) {
    char last = '\n';
    if (::pread(f.fd, &last, 1, size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(f.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::string chain_hash(std::string_view prev, std::string_view entry_text) {
  std::string input;
  input.reserve(prev.size() + 1 + entry_text.size());
  input += prev;
  input += '\n';
  input += entry_text;
  return crypto::sha256_hex(input);
}

bool verify_chain(const json::Array& entries) {
  std::string expected(kGenesis);
  for (const auto& entry : entries) {
    if (!entry.is_object()) return false;
    json::Value rest = entry;
    auto& object = rest.as_object();
    auto hash = object.find("hash");
    if (hash == object.end() || !hash->second.is_string()) return false;
    std::string claimed = hash->second.as_string();
    object.erase(hash);
    const auto* prev = rest.find("prev");
    if (!prev || !prev->is_string() || prev->as_string() != expected) return false;
    if (chain_hash(expected, json::write(rest)) != claimed) return false;
    expected = std::move(claimed);
  }
  return true;
}

ConsoleAudit::ConsoleAudit(std::filesystem::path path, std::string head)
    : path_(std::move(path)), head_(std::move(head)) {}

std::string chain_head(std::string_view text) {
  auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = json::parse(*it);
    if (!v) continue;
    const auto* hash = v->is_object() ? v->find("hash") : nullptr;
    if (hash && hash->is_string()) return hash->as_string();
    break;
  }
  return std::string(kGenesis);
}

json::Value audit_listing(std::string_view text, std::size_t n) {
  json::Array entries = readable_entries(text);
  const bool intact = verify_chain(entries);
  const std::size_t total = entries.size();
  json::Array items;
  for (std::size_t i = 0; i < total && i < n; ++i) items.push_back(std::move(entries[total - 1 - i]));
  return json::Value::object({{"intact", intact}, {"items", std::move(items)}, {"total", total}});
}

std::shared_ptr<ConsoleAudit> ConsoleAudit::open(const std::filesystem::path& data_dir) {
  auto path = data_dir / kConsoleAuditFile;
  std::string head = chain_head(read_all(path).value_or(""));
  return std::shared_ptr<ConsoleAudit>(new ConsoleAudit(std::move(path), std::move(head)));
}

void ConsoleAudit::append(const domain::console::User& user, std::string_view method, std::string_view path,
                          std::string_view ip, std::int64_t at_ms, std::uint16_t status) {
  std::lock_guard lock(mutex_);
  json::Value entry = json::Value::object({
      {"at_ms", at_ms},
      {"user", user.id},
      {"name", user.name},
      {"role", domain::console::role_word(user.role)},
      {"jti", user.jti},
      {"method", text::to_valid_utf8(method)},
      {"path", text::to_valid_utf8(path)},
      {"status", static_cast<unsigned>(status)},
      {"ip", text::to_valid_utf8(ip)},
      {"prev", head_},
  });
  std::string hash = chain_hash(head_, json::write(entry));
  entry["hash"] = hash;
  std::string line = json::write(entry);
  line += '\n';
  if (auto failure = append_bytes(path_, std::move(line))) {
    log::warn(kTarget, "콘솔 감사 기록 실패: " + *failure);
    return;
  }
  head_ = std::move(hash);
}

json::Value ConsoleAudit::list(std::size_t n) const { return audit_listing(read_all(path_).value_or(""), n); }

boost::asio::awaitable<void> append_on_pool(std::shared_ptr<ConsoleAudit> audit, domain::console::User user,
                                            std::string method, std::string path, std::string ip, std::int64_t at_ms,
                                            std::uint16_t status) {
  // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto job = [audit = std::move(audit), user = std::move(user), method = std::move(method), path = std::move(path),
              ip = std::move(ip), at_ms, status] { audit->append(user, method, path, ip, at_ms, status); };
  co_await async::on_blocking_pool(std::move(job));
}

}  // namespace tavrel::adapters::audit
