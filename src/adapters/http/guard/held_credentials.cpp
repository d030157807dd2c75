#include "adapters/http/guard/held_credentials.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/http/signed_tokens.hpp"
#include "support/async/blocking.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::token_guard {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::token_guard::held";

std::string_view kind_word(CredentialKind kind) {
  return kind == CredentialKind::device ? "device" : "console_user";
}

// A duplicate of a socket's descriptor: shutting it down shuts the socket down, whoever holds the original, and
// while it is open the descriptor number cannot go to another file.
struct DupFd {
  int fd = -1;
  explicit DupFd(int of) : fd(of < 0 ? -1 : ::fcntl(of, F_DUPFD_CLOEXEC, 0)) {}
  ~DupFd() {
    if (fd >= 0) ::close(fd);
  }
  DupFd(const DupFd&) = delete;
  DupFd& operator=(const DupFd&) = delete;
};

boost::asio::awaitable<void> cut_when_untaken(std::shared_ptr<async::Channel<bool>> ended,
                                              std::shared_ptr<std::atomic<bool>> taken, std::shared_ptr<DupFd> fd) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [ec] = co_await ended->async_closed(
      boost::asio::bind_executor(executor, boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (ec || taken->load() || fd->fd < 0) co_return;
  ::shutdown(fd->fd, SHUT_RDWR);
}

class WatchedUpgrade final : public http::UpgradeHandler {
 public:
  WatchedUpgrade(std::shared_ptr<http::UpgradeHandler> inner, Revocable revocable)
      : inner_(std::move(inner)), revocable_(std::move(revocable)) {}

  boost::asio::awaitable<void> take_over(boost::asio::ip::tcp::socket socket, std::string read_ahead,
                                         http::Request request) override {
    HeldSocket held{revocable_};
    auto fd = std::make_shared<DupFd>(socket.native_handle());
    auto cut = async::Task::spawn(co_await boost::asio::this_coro::executor,
                                  cut_when_untaken(revocable_.ended, held.taken, fd), "held socket cut");
    request.extensions.insert(std::move(held));
    co_await inner_->take_over(std::move(socket), std::move(read_ahead), std::move(request));
    cut.abort();
  }

 private:
  std::shared_ptr<http::UpgradeHandler> inner_;
  Revocable revocable_;
};

}  // namespace

std::optional<Revocable> take_revocable(const http::Request& request) {
  const auto* held = request.extensions.get<HeldSocket>();
  if (!held) return std::nullopt;
  held->taken->store(true);
  return held->revocable;
}

std::shared_ptr<http::UpgradeHandler> watched_upgrade(std::shared_ptr<http::UpgradeHandler> inner,
                                                      Revocable revocable) {
  return std::make_shared<WatchedUpgrade>(std::move(inner), std::move(revocable));
}

bool still_holds(const SignedCredential& credential, const HubIdentity* identity) {
  if (!identity) return false;
  if (credential.kind == CredentialKind::device) {
    return check_device_token(*identity, credential.token, credential.opened_at).has_value();
  }
  return check_console_user(*identity, credential.token, credential.opened_at).has_value();
}

bool CredentialCheck::holds() {
  if (!holds_) return false;
  auto identity = identity_ ? identity_->current() : nullptr;
  if (ever_ && identity == checked_) return true;
  ever_ = true;
  checked_ = identity;
  holds_ = still_holds(credential_, identity.get());
  return holds_;
}

HeldCredentials::~HeldCredentials() { task_.abort(); }

void HeldCredentials::log_end(std::string_view what, const SignedCredential& credential, std::string_view why) {
  log::info(kTarget, "거둬진 자격으로 열려 있던 것을 닫았다",
            {{"what", what}, {"kind", kind_word(credential.kind)}, {"id", credential.id}, {"why", why}});
}

void HeldCredentials::end_one(Entry& entry, std::string_view why) {
  if (entry.ended->exchange(true)) return;
  log_end(entry.what, entry.credential, why);
  if (entry.end) std::exchange(entry.end, nullptr)();
}

std::shared_ptr<std::atomic<bool>> HeldCredentials::watch(SignedCredential credential, std::string what,
                                                          std::weak_ptr<const void> owner, std::function<void()> end) {
  auto identity = identity_ ? identity_->current() : nullptr;
  Entry entry{std::move(credential), std::move(what), std::move(owner), std::move(end), identity};
  auto ended = entry.ended;
  // A credential taken back between its request's check and now ends at once. One checked under the identity
  // still in force holds as it did then.
  const bool checked_now = entry.credential.checked && entry.credential.checked == identity;
  if (!checked_now && !check_(entry.credential, identity.get())) {
    end_one(entry, "opened as it was taken back");
    return ended;
  }
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  return ended;
}

Revocable HeldCredentials::revocable(SignedCredential credential, std::string what) {
  auto ended = std::make_shared<async::Channel<bool>>(1);
  std::weak_ptr<async::Channel<bool>> weak = ended;
  auto check = std::make_shared<CredentialCheck>(credential, identity_);
  auto logged = std::make_shared<const std::pair<std::string, SignedCredential>>(what, credential);
  auto done = watch(std::move(credential), std::move(what), ended, [weak] {
    if (auto channel = weak.lock()) channel->close();
  });
  // Asked from the socket's own executor only. The socket that finds out first ends itself, and says so.
  return Revocable{std::move(ended), [check, weak, done, logged] {
                     if (done->load()) return false;
                     if (check->holds()) return true;
                     if (!done->exchange(true)) {
                       log_end(logged->first, logged->second, "found at its own check");
                       if (auto channel = weak.lock()) channel->close();
                     }
                     return false;
                   }};
}

std::vector<HeldCredentials::Entry> HeldCredentials::take_stale(const std::shared_ptr<const HubIdentity>& identity) {
  std::vector<Entry> stale;
  std::lock_guard lock(mu_);
  // The owners gone leave at every look; a credential is checked again only under an identity it was not
  // checked under yet.
  std::erase_if(entries_, [](const Entry& e) { return e.owner.expired(); });
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->checked == identity) {
      ++it;
      continue;
    }
    stale.push_back(std::move(*it));
    it = entries_.erase(it);
  }
  return stale;
}

void HeldCredentials::judge(std::vector<Entry> stale, const std::shared_ptr<const HubIdentity>& identity) {
  // One token often holds several things open (a phone's stream and its terminal): each is verified once.
  std::map<std::string, bool, std::less<>> verdicts;
  std::vector<Entry> kept;
  for (Entry& entry : stale) {
    auto verdict = verdicts.find(entry.credential.token);
    if (verdict == verdicts.end()) {
      verdict = verdicts.emplace(entry.credential.token, check_(entry.credential, identity.get())).first;
    }
    if (verdict->second) {
      entry.checked = identity;
      kept.push_back(std::move(entry));
    } else if (!entry.owner.expired()) {
      end_one(entry, identity ? "no longer holds" : "no identity");
    }
  }
  std::lock_guard lock(mu_);
  for (Entry& entry : kept) entries_.push_back(std::move(entry));
}

void HeldCredentials::recheck() {
  auto identity = identity_ ? identity_->current() : nullptr;
  auto stale = take_stale(identity);
  if (!stale.empty()) judge(std::move(stale), identity);
}

boost::asio::awaitable<void> HeldCredentials::watch_loop(std::weak_ptr<HeldCredentials> weak,
                                                         std::chrono::milliseconds every) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::shared_ptr<const HubIdentity> identity;
    std::vector<Entry> stale;
    {
      auto held = weak.lock();
      if (!held) co_return;
      identity = held->identity_ ? held->identity_->current() : nullptr;
      stale = held->take_stale(identity);
    }
    if (!stale.empty()) {
      // A thousand open tokens take a few tenths of a second to verify: that is the pool's work, not the loop's.
      // The job holds the watch only while it judges.
      auto job = [weak, identity, stale = std::move(stale)]() mutable {
        if (auto held = weak.lock()) held->judge(std::move(stale), identity);
      };
      co_await async::on_blocking_pool_to_end(std::move(job));
    }
    timer.expires_after(every);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

std::size_t HeldCredentials::watched() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void HeldCredentials::start(const boost::asio::any_io_executor& executor) {
  task_.abort();
  task_ = async::Task::spawn(executor, watch_loop(weak_from_this(), every_), "held credentials watch");
}

void HeldCredentials::stop() { task_.abort(); }

}  // namespace tavrel::adapters::token_guard
