#include "adapters/http/guard/held_credentials.hpp"

#include <map>

#include "adapters/http/signed_tokens.hpp"
#include "support/async/periodic.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::token_guard {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::token_guard::held";

std::string_view kind_word(CredentialKind kind) {
  return kind == CredentialKind::device ? "device" : "console_user";
}

}  // namespace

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
  // A credential taken back between its request's check and now ends at once.
  if (!still_holds(entry.credential, identity.get())) {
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

void HeldCredentials::recheck() {
  auto identity = identity_ ? identity_->current() : nullptr;
  std::vector<Entry> stale;
  {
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
  }
  if (stale.empty()) return;
  // One token often holds several things open (a phone's stream and its terminal): each is verified once.
  std::map<std::string, bool, std::less<>> verdicts;
  std::vector<Entry> kept;
  for (Entry& entry : stale) {
    auto verdict = verdicts.find(entry.credential.token);
    if (verdict == verdicts.end()) {
      verdict = verdicts.emplace(entry.credential.token, still_holds(entry.credential, identity.get())).first;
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

std::size_t HeldCredentials::watched() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void HeldCredentials::start(const boost::asio::any_io_executor& executor) {
  task_.abort();
  task_ = async::Task::spawn(executor, async::every_while_alive(weak_from_this(), every_, &HeldCredentials::recheck),
                             "held credentials watch");
}

void HeldCredentials::stop() { task_.abort(); }

}  // namespace tavrel::adapters::token_guard
