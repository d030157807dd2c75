#include "adapters/fleet/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <string>
#include <system_error>

#include "support/async/blocking.hpp"
#include "support/core/file_read.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::fleet {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::fleet::audit_log";
// The WARN of a denial with its own line keeps the target of the credential checks that refuse.
constexpr std::string_view kDenialTarget = "tavrel_server::http_fleet::auth";

}  // namespace

std::filesystem::path AuditLog::rotated_path() const {
  auto out = path_;
  out.replace_extension("jsonl.1");
  return out;
}

std::filesystem::path acts_path_of(const std::filesystem::path& path) {
  auto out = path;
  out.replace_filename(path.stem().string() + "-acts.jsonl");
  return out;
}

std::filesystem::path AuditLog::acts_path() const { return acts_path_of(path_); }

std::filesystem::path AuditLog::rotated_acts_path() const {
  auto out = acts_path();
  out.replace_extension("jsonl.1");
  return out;
}

namespace {

constexpr std::string_view kDenialStart = R"({"node":"-","ok":false,"status":"denied",)";
constexpr std::string_view kOverflowAddress = "*";

json::Value denial_entry(std::int64_t ts, json::Value what) {
  return json::Value::object({{"node", "-"},
                              {"ok", false},
                              {"status", "denied"},
                              {"ts", static_cast<long long>(ts)},
                              {"verb", "denied"},
                              {"what", std::move(what)}});
}

// The verbs of a call's line (its "pending" line too) and of a reconcile try.
bool call_verb(std::string_view verb) {
  return verb == "read" || verb == "write" || verb == "invoke" || verb == "subscribe" || verb == "reconcile";
}

// An act: any line but a call's, a reconcile's or a denial's.
bool act_line(const json::Value& entry) {
  const std::string verb = entry.text_member("verb");
  return verb != "denied" && !call_verb(verb);
}

// How one append went: the bytes written, and whether the whole line got there (flushed to disk when asked).
struct Appended {
  std::size_t bytes = 0;
  bool whole = false;
};

// Appends the line (its line feed included) to the file as one write, after a line feed that closes a torn last
// line; with `sync`, flushed to disk before it returns.
Appended append_to(const std::filesystem::path& path, std::string line, bool sync = false) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  // A last line left without its line feed (a crash, a full disk) is closed off first, so that it does not swallow
  // this one.
  if (off_t end = ::lseek(fd, 0, SEEK_END); end > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, end - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // One write of the whole line; a short write leaves a cut line, which readers skip.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool whole = done == line.size();
  if (whole && sync && ::fdatasync(fd) != 0) whole = false;
  if (::close(fd) != 0) whole = false;
  return Appended{done, whole};
}

// Whether one of the last lines of the file is exactly `line` (the tail a crash could have cut after).
bool ends_with_line(const std::filesystem::path& path, std::string_view line) {
  constexpr std::size_t kTail = 256 * 1024;
  auto text = read_whole_file(path);
  if (!text) return false;
  std::string_view rest = *text;
  if (rest.size() > kTail) rest.remove_prefix(rest.size() - kTail);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (rest.substr(0, end) == line) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool AuditLog::write_act_locked(std::string_view line, bool sync) {
  const auto acts = acts_path();
  std::error_code ec;
  auto size = std::filesystem::file_size(acts, ec);
  if (!ec && size > kRotateAbove) std::filesystem::rename(acts, rotated_acts_path(), ec);
  if (append_to(acts, std::string(line) + '\n', sync).whole) return true;
  log::error(kTarget, "fleet: 행위 기록을 적지 못함", {{"path", acts.string()}});
  return false;
}

bool AuditLog::write_act(std::string_view line) {
  std::lock_guard lock(mu_);
  flush_windows_locked(now_ms());
  if (!write_act_locked(line, true)) return false;
  if (write_locked(std::string(line), false, true)) return true;
  log::error(kTarget, "fleet: 행위 기록을 적지 못함", {{"path", path_.string()}});
  // The change fails without its line in both logs, so the line just appended to the acts' log goes again (it is
  // that file's last line: its writes all hold mu_).
  const auto acts = acts_path();
  std::error_code ec;
  const auto size = std::filesystem::file_size(acts, ec);
  if (!ec && size > line.size()) std::filesystem::resize_file(acts, size - line.size() - 1, ec);
  return false;
}

bool AuditLog::mend_act(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!ends_with_line(acts_path(), line) && !write_act_locked(line, true)) return false;
  if (!ends_with_line(path_, line) && !write_locked(std::string(line), false, true)) return false;
  return true;
}

bool AuditLog::write_locked(std::string line, bool denial, bool sync) {
  std::error_code ec;
  if (!counted_) {
    // The denial lines of the generation this run found: they count against its room.
    counted_ = true;
    if (auto text = read_whole_file(path_)) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view one = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        if (one.starts_with(kDenialStart)) denial_bytes_ += one.size();
        rest.remove_prefix(one.size());
      }
    }
  }
  auto size = std::filesystem::file_size(path_, ec);
  if (!ec && size > kRotateAbove) {
    std::filesystem::rename(path_, rotated_path(), ec);
    denial_bytes_ = 0;
    if (carried_ != 0) {
      const std::uint64_t carried = std::exchange(carried_, 0);
      write_count_locked(kOverflowAddress, carried, carried_why_, now_ms());
    }
  }
  line += '\n';
  if (hooks_.write_pause) hooks_.write_pause();
  const Appended done = append_to(path_, std::move(line), sync);
  if (denial) denial_bytes_ += done.bytes;
  return done.whole;
}

void AuditLog::write_count_locked(std::string_view ip, std::uint64_t folded, std::string_view why,
                                  std::int64_t now_ms) {
  std::string line = json::write(denial_entry(
      now_ms, json::Value::object({{"folded", static_cast<unsigned long long>(folded)}, {"ip", ip}, {"why", why}})));
  if (denial_bytes_ + line.size() + 1 > bounds_.generation_bytes) {
    carried_ += folded;
    carried_why_ = why;
    return;
  }
  write_locked(std::move(line), true);
  log::warn(kTarget, "fleet: 거부 묶음", {{"ip", ip}, {"folded", static_cast<unsigned long long>(folded)}, {"why", why}});
}

void AuditLog::flush_windows_locked(std::int64_t now_ms) {
  denials_.end_over(now_ms, [&](std::string_view ip, const MinuteFolds<std::string>::Window& w) {
    write_count_locked(ip, w.folded, w.last, now_ms);
  });
}

std::optional<std::string> AuditLog::fold_call_locked(const json::Value& entry, std::int64_t now) {
  // The count lines of the minutes that are over go first.
  calls_.end_over(now, [&](std::string_view, MinuteFolds<json::Value>::Window& w) {
    json::Value count = std::move(w.last);
    count["folded"] = static_cast<unsigned long long>(w.folded);
    count["ts"] = static_cast<long long>(now);
    write_locked(json::write(count), false);
  });
  const std::string who = entry.text_member("who");
  const std::string status = entry.text_member("status");
  if (!who.starts_with("grant:") || status.empty() || status == "answer" || !call_verb(entry.text_member("verb"))) {
    return json::write(entry);
  }
  // Grants are few; past the bound a failed call simply gets its line.
  auto* w = calls_.window(who + '\n' + status, now, bounds_.addresses);
  if (!w) return json::write(entry);
  if (w->written < bounds_.per_minute) {
    ++w->written;
    return json::write(entry);
  }
  ++w->folded;
  w->last = entry;
  return std::nullopt;
}

void AuditLog::append(const json::Value& entry) {
  const bool act = act_line(entry);
  std::lock_guard lock(mu_);
  const std::int64_t now = now_ms();
  flush_windows_locked(now);
  auto line = fold_call_locked(entry, now);
  if (!line) return;
  if (act) write_act_locked(*line);
  write_locked(std::move(*line), false);
}

bool AuditLog::append_denial(std::string_view ip, std::string_view why) { return append_denial_at(ip, why, now_ms()); }

bool AuditLog::append_denial_at(std::string_view ip, std::string_view why, std::int64_t now) {
  std::lock_guard lock(mu_);
  flush_windows_locked(now);
  auto* found = denials_.window(ip, now, bounds_.addresses);
  auto& w = found ? *found : denials_.open(kOverflowAddress, now);
  std::string line =
      json::write(denial_entry(now, json::Value::object({{"ip", ip}, {"why", why}})));
  if (w.written < bounds_.per_minute && denial_bytes_ + line.size() + 1 <= bounds_.generation_bytes) {
    ++w.written;
    write_locked(std::move(line), true);
    return true;
  }
  ++w.folded;
  w.last = why;
  return false;
}

void AuditLog::record(std::string ip, std::string why) {
  const std::int64_t now = now_ms();
  {
    std::lock_guard lock(queue_mu_);
    const std::size_t bytes = ip.size() + why.size();
    // An empty queue takes any one: a denial that overflows is counted by the job that drains the queue.
    if (queued_.size() >= kQueuedDenials || (!queued_.empty() && queued_bytes_ + bytes > kQueuedDenialBytes)) {
      ++overflowed_;
      overflowed_why_ = std::move(why);
      return;
    }
    queued_bytes_ += bytes;
    queued_.push_back(QueuedDenial{std::move(ip), std::move(why), now});
    if (std::exchange(draining_, true)) return;
  }
  async::post_blocking([self = shared_from_this()] { self->drain_denials(); });
}

void AuditLog::drain_denials() {
  for (;;) {
    QueuedDenial next;
    std::uint64_t overflowed = 0;
    std::string overflowed_why;
    {
      std::lock_guard lock(queue_mu_);
      if (queued_.empty()) {
        draining_ = false;
        queue_settled_.notify_all();
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
      queued_bytes_ -= next.ip.size() + next.why.size();
      overflowed = std::exchange(overflowed_, 0);
      overflowed_why = std::move(overflowed_why_);
    }
    if (overflowed != 0) {
      // Past the queue's bound nothing is known but the count: it joins the "*" count of the minute.
      std::lock_guard lock(mu_);
      auto& w = denials_.open(kOverflowAddress, next.at_ms);
      w.folded += overflowed;
      w.last = overflowed_why;
    }
    if (append_denial_at(next.ip, next.why, next.at_ms)) {
      log::warn(kDenialTarget, "fleet: 거부", {{"ip", next.ip}, {"why", next.why}});
    }
  }
}

void AuditLog::settle_denials() {
  std::unique_lock lock(queue_mu_);
  queue_settled_.wait(lock, [&] { return !draining_ && queued_.empty(); });
}

std::uint64_t AuditLog::folded_unwritten() const {
  std::lock_guard lock(mu_);
  return carried_ + denials_.folded();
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

boost::asio::awaitable<void> append_audit(std::shared_ptr<AuditLog> audit, json::Value line) {
  // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto job = [audit = std::move(audit), line = std::move(line)] { audit->append(line); };
  co_await async::on_blocking_pool_to_end(std::move(job));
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
