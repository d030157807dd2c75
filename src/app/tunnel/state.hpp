#pragma once
// The hub's tunnel token and the last status the tunnel supervisor published. Created once at start-up,
// shared by handle; any part of the hub may set or clear the token at any time.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "support/core/json/json.hpp"

namespace tavrel::app {

// What the supervisor last said about its `cloudflared` child. Only the fields of the event in question are
// set; `running` is always there.
struct TunnelStatus {
  bool running = false;
  std::optional<std::string> error;     // why none is running
  std::optional<std::uint64_t> retry_s;  // seconds until the next start attempt
  std::optional<std::string> bin;       // the program that was started
  std::optional<bool> pq_strict;        // the post-quantum flags were given at this start
  bool operator==(const TunnelStatus&) const = default;
};

// The status as a JSON object with its keys sorted; fields that are not set are left out.
json::Value to_json(const TunnelStatus& status);

class TunnelState {
 public:
  TunnelState() = default;
  explicit TunnelState(std::optional<std::string> token) : token_(std::move(token)) {}

  // A copy of the token the hub holds now, or none. Never log it.
  std::optional<std::string> token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  void set_token(std::optional<std::string> token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

  // Replaces the status whole.
  void set_status(TunnelStatus status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    ++published_;
  }
  // How many statuses were published so far (a changed count tells a reader something new came).
  std::uint64_t published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  // The last status published; none before the first.
  std::optional<TunnelStatus> status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
  std::optional<TunnelStatus> status_;
  std::uint64_t published_ = 0;
};

}  // namespace tavrel::app
