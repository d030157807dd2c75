#pragma once
// What stays open on a signed credential (the head office's device and console-user tokens): event streams,
// terminal sockets and fleet lines. Each is watched against the identity in force; once the hub learns that the
// credential no longer holds (its id or its device's in `revoked_ids`, an issuer key that no longer verifies it,
// the pairing gone or disconnected), everything opened with it is ended, and each end is logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/http/identity.hpp"
#include "support/async/channel.hpp"
#include "support/async/task.hpp"

namespace tavrel::adapters::token_guard {

enum class CredentialKind { device, console_user };

// A signed token that opened something, as it was presented.
struct SignedCredential {
  CredentialKind kind = CredentialKind::device;
  std::string token;           // in memory only: never logged
  std::int64_t opened_at = 0;  // seconds since the epoch; its checks are made at this time, so that only a
                               // revocation ends what it opened, never the token's expiry
  std::string id;              // what the log names it by: the device's or the console user's id
};

// Whether the credential still holds under `identity` (null: the hub has no identity, and no signed token holds).
bool still_holds(const SignedCredential& credential, const HubIdentity* identity);

// A credential checked again only when the identity in force has changed since its last check. Not thread-safe.
class CredentialCheck {
 public:
  CredentialCheck(SignedCredential credential, std::shared_ptr<const IdentitySource> identity)
      : credential_(std::move(credential)), identity_(std::move(identity)) {}
  bool holds();

 private:
  SignedCredential credential_;
  std::shared_ptr<const IdentitySource> identity_;
  std::shared_ptr<const HubIdentity> checked_;
  bool holds_ = true;
  bool ever_ = false;
};

// What a socket opened with a credential that can be taken back is given: `ended` closes (it never carries a
// value) once the credential no longer holds; `holds` is asked before the socket acts on what its client sends.
struct Revocable {
  std::shared_ptr<async::Channel<bool>> ended;
  std::function<bool()> holds;
};

// The close reason of a WebSocket whose credential was taken back (with code 1008, policy violation).
inline constexpr std::string_view kRevokedReason = "자격이 거둬졌어요";

// The watch over everything open on a signed credential. Safe from any thread.
class HeldCredentials : public std::enable_shared_from_this<HeldCredentials> {
 public:
  // How often the identity in force is looked at; a changed identity file is read again at most once per
  // HubIdentityFile::kRecheck, so an end comes within about both.
  static constexpr std::chrono::milliseconds kEvery{250};

  explicit HeldCredentials(std::shared_ptr<const IdentitySource> identity, std::chrono::milliseconds every = kEvery)
      : identity_(std::move(identity)), every_(every) {}
  ~HeldCredentials();
  HeldCredentials(const HeldCredentials&) = delete;
  HeldCredentials& operator=(const HeldCredentials&) = delete;

  // Watches `what` (a name for the log), opened with `credential`, for as long as `owner` lives: `end` runs once,
  // from the watch (any thread), when the credential stops holding. One whose credential no longer holds already
  // ends at once.
  // Gives the flag that is set once it has ended (by the watch, or by whoever sets it first and logs the end).
  std::shared_ptr<std::atomic<bool>> watch(SignedCredential credential, std::string what,
                                           std::weak_ptr<const void> owner, std::function<void()> end);

  // A socket's side of a watch: its `ended` closes when the credential stops holding (the Revocable owns the
  // watch's owner), and its `holds` checks the credential again whenever the identity has changed.
  Revocable revocable(SignedCredential credential, std::string what);

  // One look at the identity in force: ends what no longer holds under it (each credential is checked once per
  // identity). The watch calls it.
  void recheck();
  // How many things are watched now (those whose owner has gone included until the next look).
  std::size_t watched() const;

  // Starts the watch on `executor`; it runs until the object goes or stop is called.
  void start(const boost::asio::any_io_executor& executor);
  void stop();

 private:
  struct Entry {
    SignedCredential credential;
    std::string what;
    std::weak_ptr<const void> owner;
    std::function<void()> end;
    std::shared_ptr<const HubIdentity> checked;  // the identity it was last found to hold under
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  static void log_end(std::string_view what, const SignedCredential& credential, std::string_view why);
  static void end_one(Entry& entry, std::string_view why);

  std::shared_ptr<const IdentitySource> identity_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mu_;                      // held for a few statements, never while a credential is checked
  std::vector<Entry> entries_;                 // guarded by mu_
  async::Task task_;
};

}  // namespace tavrel::adapters::token_guard
