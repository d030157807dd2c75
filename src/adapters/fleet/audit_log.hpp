#pragma once
// The fleet audit log, fleet-audit.jsonl: one compact JSON object per line for every call, claim, act and refused
// request. Appends are serialised among themselves (apart from the hub lock); a file above 5 MiB is moved to
// "<name>.jsonl.1" (replacing the earlier one) before the next line. Nothing here ever fails for the caller. The
// audit listing reads the last entries back.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/core/clock.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::fleet {

// Where refused credentials are recorded: the fleet audit log. Never fails towards the caller.
class DenialSink {
 public:
  virtual ~DenialSink() = default;
  // ip: the cf-connecting-ip value or "local"; why: the denial reason.
  virtual void append_denial(std::string_view ip, std::string_view why) = 0;
};

class AuditLog final : public DenialSink {
 public:
  // A file larger than this is rotated before the next line.
  static constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;

  AuditLog(std::filesystem::path path, std::shared_ptr<const Clock> clock)
      : path_(std::move(path)), clock_(std::move(clock)) {}

  // Appends the entry's compact text and a line feed as one write (after a line feed that closes a torn last
  // line); a line that cannot be written is lost.
  void append(const json::Value& entry);

  // The denial line {"node":"-","ok":false,"status":"denied","ts":…,"verb":"denied","what":{"ip","why"}}.
  void append_denial(std::string_view ip, std::string_view why) override;  // DenialSink

  const std::filesystem::path& path() const { return path_; }
  // The rotated generation beside the file.
  std::filesystem::path rotated_path() const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<const Clock> clock_;
  std::mutex mu_;
};

// The last `n` entries of the audit text (of one node when given), oldest first; unreadable lines skipped.
json::Array last_entries(std::string_view text, std::size_t n, const std::optional<std::string>& node);
// The same of the log file, read on the blocking pool; nothing without a path or when the file cannot be read as
// UTF-8 text.
boost::asio::awaitable<json::Array> read_last_entries(std::optional<std::filesystem::path> path, std::size_t n,
                                                      std::optional<std::string> node);

}  // namespace tavrel::adapters::fleet
