#pragma once
// The pool of vendor accounts the `claude` program runs under. The first configured account is the program's
// own login; every other one needs an OAuth token from the keychain, which goes into the child's environment
// as CLAUDE_CODE_OAUTH_TOKEN. An account that hit its usage limit rests until its reset; rests and usage
// figures survive restarts in claude-accounts.json.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/account_pool.hpp"
#include "domain/usage/claude_account.hpp"
#include "support/core/json/record.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters {

// Account name -> OAuth token, or none. May block for a while (it can run a program).
using TokenSource = std::function<std::optional<std::string>(const std::string& name)>;

// The environment of a child process about to be started, as name -> value.
using ChildEnv = std::map<std::string, std::string>;

// The hub's own environment as name -> value (entries without a name are skipped; the first of a repeated
// name wins).
ChildEnv inherited_env();

struct AccountSummary {
  std::string name;
  bool usable = false;
  bool resting = false;
  std::int64_t rest_until = 0;  // seconds since the epoch; meaningful only when resting
};

// The state file record.
struct SavedAccounts {
  std::map<std::string, std::int64_t> rest;  // account -> rest-until, seconds since the epoch
  std::map<std::string, domain::AccountUsage> usage;
  bool operator==(const SavedAccounts&) const = default;
};

}  // namespace tavrel::adapters

template <>
struct tavrel::json::Describe<tavrel::adapters::SavedAccounts> {
  using T = tavrel::adapters::SavedAccounts;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = std::tuple{
      json::field("rest", &T::rest, json::with_default),
      json::field("usage", &T::usage, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::SavedAccounts)

namespace tavrel::adapters {

// Compact JSON of the state file: {"rest":{...},"usage":{...}}.
std::string encode_saved(const SavedAccounts& saved);
// None when the text is not a state file; a missing key reads as an empty map.
std::optional<SavedAccounts> decode_saved(std::string_view text);

class ClaudeAccounts final : public app::AccountPool, public std::enable_shared_from_this<ClaudeAccounts> {
 public:
  struct Options {
    std::optional<std::filesystem::path> state_file;  // none: nothing is ever written
    TokenSource token_source;                         // none: no account has a token
    std::function<std::int64_t()> unix_now;           // seconds since the epoch; the system clock when unset
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;  // steady_clock when unset
    // Runs a token lookup away from the caller. When set, a token call never runs the source itself: it answers
    // from the cache and refreshes a stale entry here. Unset: lookups run on the calling thread.
    std::function<void(std::function<void()>)> background;
    // Tests: called by a save with the state it is about to write, once it has taken it.
    std::function<void(const std::string& bytes)> state_taken;
  };

  static constexpr std::int64_t token_ttl_s = 299;  // a cached lookup is used while its age is at most this

  ClaudeAccounts(std::vector<std::string> names, Options options);

  // The pool named by TAVREL_CLAUDE_ACCOUNTS, with its state read from <data_dir>/claude-accounts.json and
  // tokens from the keychain looked up on the blocking pool; none when no account is named.
  static std::shared_ptr<ClaudeAccounts> from_env(const std::filesystem::path& data_dir,
                                                  const settings::EnvLookup& env = settings::process_env);

  // Reads the state file: rests of configured accounts (ended ones included) and every cached usage.
  // An unreadable or malformed file counts as empty state.
  void load();

  const std::vector<std::string>& names() const { return names_; }
  // The program's own login account.
  const std::string& cli_account() const { return names_.front(); }

  // The account to use now: the first usable one that is not resting; when all rest, the one whose rest ends
  // first; none when no account is usable.
  std::optional<std::string> pick();
  // Another usable account that is not resting, skipping `skip`; none when there is none.
  std::optional<std::string> pick_other(const std::optional<std::string>& skip);
  std::vector<AccountSummary> summary();

  // Sets CLAUDE_CODE_OAUTH_TOKEN to the account's token, or removes it (no account, or no token).
  void apply_env(ChildEnv& env, const std::optional<std::string>& account);

  // Rests the account until the reset (when known and ahead) or for five hours; never shortens a rest.
  void mark_limited(const std::optional<std::string>& account, bool has_reset, std::int64_t reset);
  // Merges new usage windows into the account's cached figures; writes the file when a window changed.
  void record_usage(const std::optional<std::string>& account, const std::vector<domain::UsageWindow>& windows);

  std::vector<domain::AccountStatus> statuses() override;  // AccountPool
  void refresh_rest() override;                            // AccountPool

  // The account's token: a lookup at most token_ttl_s old is reused (an absent token included).
  std::optional<std::string> token(const std::string& name);
  // Looks up, on the calling thread, every token whose cached entry is missing or stale.
  void refresh_tokens();

  // Writes the state file (rests still running, every cached usage). Failures are silent.
  void save();
  // save(), on the background runner when there is one.
  void save_soon();

 private:
  struct CachedToken {
    std::optional<std::string> token;
    std::chrono::steady_clock::time_point at;
  };
  bool usable(const std::string& name);
  bool fresh(const CachedToken& entry) const;
  std::optional<std::string> lookup_now(const std::string& name);
  void refresh_later(const std::string& name);
  std::int64_t now_s() const;

  const std::vector<std::string> names_;
  Options options_;

  std::mutex rest_mu_;
  std::map<std::string, std::int64_t> rest_;  // only configured names

  std::mutex token_mu_;  // guards tokens_ and pending_
  std::map<std::string, CachedToken> tokens_;
  std::set<std::string> pending_;  // names with a background lookup under way
  std::mutex lookup_mu_;           // one token lookup at a time

  std::mutex usage_mu_;
  std::map<std::string, domain::AccountUsage> usage_;

  std::mutex save_mu_;  // one save at a time, from taking the state to writing it
};

namespace claude_accounts {

// Account names of the setting: split at ",", trimmed, empty pieces and repeats dropped, first place kept.
std::vector<std::string> parse_names(std::string_view text);

// Runs a program (argument vector) with a time limit; its standard output when it exits with 0, else none.
using CommandRunner =
    std::function<std::optional<std::string>(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;

// Runs argv (looked up on PATH) with no input and its error output discarded, in a process group of its own,
// and waits for it on the calling thread: the standard output when it exits with 0 within the limit, else none.
// The whole group is killed when the limit passes. For the blocking pool, never for an event-loop thread.
std::optional<std::string> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// How long one keychain lookup may take.
inline constexpr std::chrono::milliseconds keychain_limit{5000};

// The account's OAuth token from the system keychain: the services "kel/claude-token-<name>" and then
// "ruv/claude-token-<name>". On macOS through `security find-generic-password -s SERVICE -w`; elsewhere through
// the desktop keyring, `secret-tool lookup service SERVICE`. A missing tool, a failure or an output that is not
// a token gives none.
std::optional<std::string> keychain_token(const std::string& name, const CommandRunner& run);
std::optional<std::string> keychain_token(const std::string& name);

// Builds the pool from the environment, none when it names no accounts. It looks up every token before it
// returns (each lookup within keychain_limit): call it off the event-loop threads. The assembly builds the one
// pool of the hub and hands it to the engine, the side models and the host routes.
std::shared_ptr<ClaudeAccounts> load_pool(const std::filesystem::path& data_dir,
                                          const settings::EnvLookup& env = settings::process_env);

}  // namespace claude_accounts
}  // namespace tavrel::adapters
