#pragma once
// The fleet audit log, fleet-audit.jsonl: one compact JSON object per line for every call, claim, act and refused
// request. Appends are serialised among themselves (apart from the hub lock); a file above 5 MiB is moved to
// "<name>.jsonl.1" (replacing the earlier one) before the next line. The acts (every line but a call's, a
// reconcile's or a denial's: grants, enrolments, desired state, cordons, claims ...) are also written to a log of
// their own beside it, "<name>-acts.jsonl", which only acts fill and rotate, so that no rate of calls pushes them
// out. Nothing here fails for the caller but the act line of a state change (write_act), which the change is kept
// only with. The audit listing reads the last entries back.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/fleet/act_log.hpp"
#include "adapters/fleet/minute_folds.hpp"
#include "support/core/clock.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::fleet {

// Where refused credentials are recorded: the fleet audit log. Never fails towards the caller.
class DenialSink {
 public:
  virtual ~DenialSink() = default;
  // Takes one refused credential without waiting (ip: the cf-connecting-ip value or "local"; why: the denial
  // reason). Its line is written, or folded into a later count line, off the loop; a denial that gets a line of its
  // own is logged WARN "fleet: 거부" {ip, why} there.
  virtual void record(std::string ip, std::string why) = 0;
};

// How denials are kept from crowding the log: the first few of each caller address in each minute get a line of
// their own, the rest of that minute are folded into one count line written once the minute is over; the
// addresses tracked at once are bounded (the rest share one "*" count); and the denial and count lines of one
// generation of the file take at most `generation_bytes`, so that denials alone never fill a generation and
// never rotate an act, call or claim line out. Counts that found no room are carried to the next generation.
// A grant's calls that fail for the same reason (the status word of its line: "unknown", "forbidden", "pending" ...)
// are kept the same way: the first `per_minute` of each grant and reason in each minute get a line of their own, the
// rest of that minute one count line, the last of them with "folded" (their number) once the minute is over.
struct DenialBounds {
  std::size_t per_minute = 5;
  std::size_t addresses = 1024;
  std::uintmax_t generation_bytes = 1024 * 1024;
};

// Tests: hooks into the log's writes, never set by the hub itself.
struct AuditHooks {
  // Runs inside each write of a line, while the lock of the lines is held (none: no pause).
  std::function<void()> write_pause;
};

class AuditLog final : public DenialSink, public ActLog, public std::enable_shared_from_this<AuditLog> {
 public:
  // A file larger than this is rotated before the next line.
  static constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;
  static constexpr std::int64_t kDenialWindowMs = 60'000;
  // Denials handed over (record) and not yet written or folded, at most, and the bytes of their addresses and
  // reasons at most (an address is a header's value, as long as a caller makes it); one that finds either full is
  // counted in the "*" count of its minute.
  static constexpr std::size_t kQueuedDenials = 16 * 1024;
  static constexpr std::size_t kQueuedDenialBytes = 4 * 1024 * 1024;

  AuditLog(std::filesystem::path path, std::shared_ptr<const Clock> clock, DenialBounds bounds = {},
           AuditHooks hooks = {})
      : path_(std::move(path)), clock_(std::move(clock)), bounds_(bounds), hooks_(std::move(hooks)) {}

  // Appends the entry's compact text and a line feed as one write (after a line feed that closes a torn last
  // line); a line that cannot be written is lost. Count lines of denial minutes that are over go first.
  void append(const json::Value& entry);

  // The denial line {"node":"-","ok":false,"status":"denied","ts":…,"verb":"denied","what":{"ip","why"}}, within
  // the DenialBounds; a count line has "what" {"folded": the number, "ip", "why": the last reason}. True when the
  // denial got a line of its own; false when it was folded into a later count line. Writes at once, on the
  // caller's thread: the loops hand denials over through record.
  bool append_denial(std::string_view ip, std::string_view why);

  // ActLog: the act line of a state change, written as append writes an act (count lines that are due first),
  // each file flushed to disk; false when either write failed, where append loses the line with only a log
  // line.
  bool write_act(std::string_view line) override;
  bool mend_act(std::string_view line) override;

  // Queued and handed to the blocking pool, where one job at a time writes the queued denials in order as
  // append_denial does (with the time each was recorded at). The log must be held by a shared_ptr.
  void record(std::string ip, std::string why) override;  // DenialSink
  // Waits until every denial recorded so far has been written or folded.
  void settle_denials();

  const std::filesystem::path& path() const { return path_; }
  // The rotated generation beside the file.
  std::filesystem::path rotated_path() const;
  // The log of the acts beside the file (acts_path_of), and its rotated generation.
  std::filesystem::path acts_path() const;
  std::filesystem::path rotated_acts_path() const;
  // Denials counted and not yet written in a count line.
  std::uint64_t folded_unwritten() const;

 private:
  struct QueuedDenial {
    std::string ip;
    std::string why;
    std::int64_t at_ms = 0;
  };
  // A grant's failed call: the line to write now, or none when it is folded into its window's count.
  std::optional<std::string> fold_call_locked(const json::Value& entry, std::int64_t now);
  // False (logged) when the line did not get there whole.
  bool write_act_locked(std::string_view line, bool sync = false);
  bool append_denial_at(std::string_view ip, std::string_view why, std::int64_t now);
  // The blocking pool's job: writes the queued denials until none is left.
  void drain_denials();
  // The caller holds mu_. False when the line did not get there whole.
  bool write_locked(std::string line, bool denial, bool sync = false);
  // Writes the count lines of the minutes that are over.
  void flush_windows_locked(std::int64_t now_ms);
  void write_count_locked(std::string_view ip, std::uint64_t folded, std::string_view why, std::int64_t now_ms);
  std::int64_t now_ms() const { return clock_ ? clock_->now_ms() : 0; }

  std::filesystem::path path_;
  std::shared_ptr<const Clock> clock_;
  DenialBounds bounds_;
  const AuditHooks hooks_;
  mutable std::mutex mu_;
  MinuteFolds<std::string> denials_{kDenialWindowMs};  // by address; a count line tells the last reason
  MinuteFolds<json::Value> calls_{kDenialWindowMs};     // by grant caller and status; the last line folded
  std::uintmax_t denial_bytes_ = 0;  // denial and count lines in the current generation
  bool counted_ = false;             // denial_bytes_ has been read from the file there was at start
  std::uint64_t carried_ = 0;        // folded denials whose count line found no room in this generation
  std::string carried_why_;

  // The denials handed over, apart from mu_ (never held across a write).
  std::mutex queue_mu_;
  std::condition_variable queue_settled_;
  std::deque<QueuedDenial> queued_;     // guarded by queue_mu_
  std::size_t queued_bytes_ = 0;        // of their texts; guarded by queue_mu_
  bool draining_ = false;               // a job is on the pool; guarded by queue_mu_
  std::uint64_t overflowed_ = 0;        // denials that found the queue full; guarded by queue_mu_
  std::string overflowed_why_;          // guarded by queue_mu_
};

// The log of the acts that goes with an audit log at `path`: "<stem>-acts.jsonl" beside it.
std::filesystem::path acts_path_of(const std::filesystem::path& path);

// Appends the line on the blocking pool, to its end: returns once it has been handed to the file system.
boost::asio::awaitable<void> append_audit(std::shared_ptr<AuditLog> audit, json::Value line);

// The last `n` entries of the audit text (of one node when given), oldest first; unreadable lines skipped.
json::Array last_entries(std::string_view text, std::size_t n, const std::optional<std::string>& node);
// The same of the log file, read on the blocking pool; nothing without a path or when the file cannot be read as
// UTF-8 text.
boost::asio::awaitable<json::Array> read_last_entries(std::optional<std::filesystem::path> path, std::size_t n,
                                                      std::optional<std::string> node);

}  // namespace tavrel::adapters::fleet
