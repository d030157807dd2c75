#pragma once
// The console audit log, `console-audit.jsonl` in the data folder: one line per request of a console user,
// chained by SHA-256 so that a changed, removed or reordered earlier line is detected. The access guard appends;
// GET /api/console/audit lists the newest lines with the result of the chain check.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/fleet/console.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::audit {

inline constexpr std::string_view kConsoleAuditFile = "console-audit.jsonl";
// The `prev` of the first entry.
inline constexpr std::string_view kGenesis = "0000000000000000000000000000000000000000000000000000000000000000";

// SHA-256 over prev, one line feed and the entry text, as 64 lower-case hex digits.
std::string chain_hash(std::string_view prev, std::string_view entry_text);

// Whether every entry is an object whose `prev` is the hash before it (the genesis value first) and whose
// `hash` is the chain hash of that and its canonical text without `hash`. True for no entries.
bool verify_chain(const json::Array& entries);

// The log's text as the chain goes on from it: the `hash` of its last line that reads as JSON (when that line is
// an object with a text `hash`), else the genesis value.
std::string chain_head(std::string_view text);

// The log's text as the listing gives it: {"intact", "items": the last n readable entries, newest first, "total"}.
json::Value audit_listing(std::string_view text, std::size_t n);

class ConsoleAudit {
 public:
  // The log in the data folder; the chain goes on from the last readable entry. Never fails and writes nothing.
  static std::shared_ptr<ConsoleAudit> open(const std::filesystem::path& data_dir);

  // Appends one entry and moves the chain head on. Blocking file I/O: run it on the blocking pool. A failed
  // write is logged as a WARN and leaves the head where it was. A torn last line (no line feed) is closed off
  // first, so the new entry stays readable.
  void append(const domain::console::User& user, std::string_view method, std::string_view path,
              std::string_view ip, std::int64_t at_ms, std::uint16_t status);

  // {"intact", "items": the last n readable entries, newest first, "total": all readable entries}. Reads the
  // whole file; blocking. A file that cannot be read counts as empty.
  json::Value list(std::size_t n) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ConsoleAudit(std::filesystem::path path, std::string head);

  std::filesystem::path path_;
  std::mutex mutex_;  // held from building an entry until the head moved; serialises appends
  std::string head_;
};

// ConsoleAudit::append from a coroutine: the entry is written on the blocking pool (the caller's cancellation does
// not stop a write that has begun).
boost::asio::awaitable<void> append_on_pool(std::shared_ptr<ConsoleAudit> audit, domain::console::User user,
                                            std::string method, std::string path, std::string ip, std::int64_t at_ms,
                                            std::uint16_t status);

}  // namespace tavrel::adapters::audit
