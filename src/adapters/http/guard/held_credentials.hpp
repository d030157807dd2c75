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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/http/identity.hpp"
#include "adapters/http/message.hpp"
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
  // The identity it was found to hold under when its request was let in (null: not checked yet). What it opens
  // under that same identity is not verified again.
  std::shared_ptr<const HubIdentity> checked;
};

// How a credential is judged under an identity: still_holds, or a test's stand-in.
using HoldsCheck = std::function<bool(const SignedCredential&, const HubIdentity*)>;

// Whether the credential still holds under `identity` (null: the hub has no identity, and no signed token holds).
bool still_holds(const SignedCredential& credential, const HubIdentity* identity);

// A credential checked again only when the identity in force has changed since its last check. Not thread-safe.
class CredentialCheck {
 public:
  CredentialCheck(SignedCredential credential, std::shared_ptr<const IdentitySource> identity)
      : credential_(std::move(credential)),
        identity_(std::move(identity)),
        checked_(credential_.checked),
        ever_(checked_ != nullptr) {}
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

// What the request of a WebSocket upgrade held by a signed credential carries when its socket takes the
// connection over (watched_upgrade puts it there): the watch's Revocable, and whether the socket took it.
struct HeldSocket {
  Revocable revocable;
  std::shared_ptr<std::atomic<bool>> taken = std::make_shared<std::atomic<bool>>(false);
};

// The Revocable a socket is to honour (close with 1008 once `ended` closes, ask `holds` before it acts on what its
// client sends), taken from the request it took the connection over with; none when nothing holds it.
std::optional<Revocable> take_revocable(const http::Request& request);

// `inner`, taking the connection over held by `revocable`: the socket finds the Revocable in its request
// (take_revocable). One that does not take it is still ended once the credential is taken back: its connection is
// shut down under it, with no close frame.
std::shared_ptr<http::UpgradeHandler> watched_upgrade(std::shared_ptr<http::UpgradeHandler> inner,
                                                      Revocable revocable);

// The close reason of a WebSocket whose credential was taken back (with code 1008, policy violation).
inline constexpr std::string_view kRevokedReason = "자격이 거둬졌어요";

// The watch over everything open on a signed credential. Safe from any thread.
class HeldCredentials : public std::enable_shared_from_this<HeldCredentials> {
 public:
  // How often the identity in force is looked at; a changed identity file is read again at most once per
  // HubIdentityFile::kRecheck, so an end comes within about both.
  static constexpr std::chrono::milliseconds kEvery{250};

  // `check` judges a credential under an identity (a test's stand-in may note where it runs).
  explicit HeldCredentials(std::shared_ptr<const IdentitySource> identity, std::chrono::milliseconds every = kEvery,
                           HoldsCheck check = still_holds)
      : identity_(std::move(identity)), every_(every), check_(std::move(check)) {}
  ~HeldCredentials();
  HeldCredentials(const HeldCredentials&) = delete;
  HeldCredentials& operator=(const HeldCredentials&) = delete;

  // Watches `what` (a name for the log), opened with `credential`, for as long as `owner` lives: `end` runs once,
  // from the watch (any thread), when the credential stops holding. One whose credential no longer holds already
  // ends at once; one checked under the identity still in force (its request's check) is not verified again.
  // Gives the flag that is set once it has ended (by the watch, or by whoever sets it first and logs the end).
  std::shared_ptr<std::atomic<bool>> watch(SignedCredential credential, std::string what,
                                           std::weak_ptr<const void> owner, std::function<void()> end);

  // A socket's side of a watch: its `ended` closes when the credential stops holding (the Revocable owns the
  // watch's owner), and its `holds` checks the credential again whenever the identity has changed.
  Revocable revocable(SignedCredential credential, std::string what);

  // One look at the identity in force: ends what no longer holds under it (each credential is checked once per
  // identity), on the calling thread.
  void recheck();
  // How many things are watched now (those whose owner has gone included until the next look).
  std::size_t watched() const;

  // Starts the watch on `executor`; it runs until the object goes or stop is called. Its looks compare the
  // identity in force on `executor`; the signatures of what an identity change leaves to check again are verified
  // on the blocking pool, never on the loop.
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
  // What a look finds to check again: the entries not yet checked under `identity` (taken out), and the owners
  // gone dropped. Cheap: no signature is verified.
  std::vector<Entry> take_stale(const std::shared_ptr<const HubIdentity>& identity);
  // Verifies each stale entry under `identity` (each token once), ends those that no longer hold and puts the
  // others back.
  void judge(std::vector<Entry> stale, const std::shared_ptr<const HubIdentity>& identity);
  static boost::asio::awaitable<void> watch_loop(std::weak_ptr<HeldCredentials> weak, std::chrono::milliseconds every);

  std::shared_ptr<const IdentitySource> identity_;
  const std::chrono::milliseconds every_;
  const HoldsCheck check_;
  mutable std::mutex mu_;                      // held for a few statements, never while a credential is checked
  std::vector<Entry> entries_;                 // guarded by mu_
  async::Task task_;
};

}  // namespace tavrel::adapters::token_guard
