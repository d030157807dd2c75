#pragma once
// The fleet audit log, fleet-audit.jsonl: one compact JSON object per line for every call, claim, act and refused
// request. Appends are serialised among themselves (apart from the hub lock); a file above 5 MiB is moved to
// "<name>.jsonl.1" (replacing the earlier one) before the next line. Nothing here ever fails for the caller.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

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

}  // namespace tavrel::adapters::fleet
