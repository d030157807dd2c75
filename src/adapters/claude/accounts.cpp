#include "adapters/claude/accounts.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/async/blocking.hpp"
#include "support/async/process/process.hpp"
#include "support/async/runtime.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/file_read.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

extern char** environ;

namespace tavrel::adapters {
namespace {

constexpr std::string_view log_target = "tavrel_server::adapters::claude_accounts";
constexpr std::string_view token_env = "CLAUDE_CODE_OAUTH_TOKEN";
// The vendor's OAuth tokens begin with this text.
constexpr std::string_view oauth_token_prefix = "sk-ant-oat";

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildEnv inherited_env() {
  ChildEnv env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view entry(*p);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

namespace claude_accounts {

std::optional<std::string> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::nullopt;
  async::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  async::RunOptions options;
  options.time_limit_ms = limit.count();
  options.stdout_limit = 64 * 1024;  // no token is that long
  options.stderr_limit = 0;
  try {
    // A loop of its own: this runs on a blocking-pool thread, never on the hub's loop.
    boost::asio::io_context io;
    auto out = async::block_on(io, async::run(std::move(cmd), options));
    if (!out || out->timed_out || !out->status.success() || out->out_truncated) return std::nullopt;
    return std::move(out->out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace claude_accounts

ClaudeAccounts::ClaudeAccounts(std::vector<std::string> names, Options options)
    : names_(std::move(names)), options_(std::move(options)) {
  if (!options_.unix_now) options_.unix_now = system_unix_now;
  if (!options_.monotonic_now) options_.monotonic_now = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<ClaudeAccounts> ClaudeAccounts::from_env(const std::filesystem::path& data_dir,
                                                         const settings::EnvLookup& env) {
  auto setting = settings::env_var("TAVREL_CLAUDE_ACCOUNTS", env);
  if (!setting) return nullptr;
  auto names = claude_accounts::parse_names(*setting);
  if (names.empty()) return nullptr;
  Options options;
  options.state_file = data_dir / "claude-accounts.json";
  options.token_source = [](const std::string& name) { return claude_accounts::keychain_token(name); };
  options.background = [](std::function<void()> job) {
    // An exception that left a pool thread would end the process: it stops here.
    async::post_blocking([job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        log::error(log_target, "계정 뒷일이 예외로 끝났다", {{"error", e.what()}});
      } catch (...) {
        log::error(log_target, "계정 뒷일이 알 수 없는 예외로 끝났다");
      }
    });
  };
  auto pool = std::make_shared<ClaudeAccounts>(std::move(names), std::move(options));
  pool->load();
  return pool;
}

void ClaudeAccounts::load() {
  if (!options_.state_file) return;
  SavedAccounts saved;
  if (auto bytes = read_whole_file(*options_.state_file)) {
    if (auto decoded = decode_saved(*bytes)) saved = std::move(*decoded);
  }
  {
    std::lock_guard lock(rest_mu_);
    rest_.clear();
    for (const auto& [name, until] : saved.rest) {
      if (std::find(names_.begin(), names_.end(), name) != names_.end()) rest_[name] = until;
    }
  }
  std::lock_guard lock(usage_mu_);
  usage_ = std::move(saved.usage);
}

std::int64_t ClaudeAccounts::now_s() const { return options_.unix_now(); }

bool ClaudeAccounts::fresh(const CachedToken& entry) const {
  auto age = std::chrono::duration_cast<std::chrono::seconds>(options_.monotonic_now() - entry.at).count();
  return age <= token_ttl_s;
}

std::optional<std::string> ClaudeAccounts::lookup_now(const std::string& name) {
  // Lookups run one at a time; the cache lock is never held while the source runs, so readers of the cache
  // never wait for a slow keychain.
  std::lock_guard lookup(lookup_mu_);
  {
    std::lock_guard lock(token_mu_);
    if (auto it = tokens_.find(name); it != tokens_.end() && fresh(it->second)) return it->second.token;
  }
  std::optional<std::string> token = options_.token_source ? options_.token_source(name) : std::nullopt;
  std::lock_guard lock(token_mu_);
  tokens_[name] = CachedToken{token, options_.monotonic_now()};
  return token;
}

void ClaudeAccounts::refresh_later(const std::string& name) {
  // Called with token_mu_ held.
  if (!pending_.insert(name).second) return;
  options_.background([weak = weak_from_this(), name] {
    auto self = weak.lock();
    if (!self) return;
    self->lookup_now(name);
    std::lock_guard lock(self->token_mu_);
    self->pending_.erase(name);
  });
}

std::optional<std::string> ClaudeAccounts::token(const std::string& name) {
  {
    std::lock_guard lock(token_mu_);
    auto it = tokens_.find(name);
    if (it != tokens_.end() && fresh(it->second)) return it->second.token;
    // A pool not held by a shared handle cannot hand work away safely and looks up on the calling thread.
    if (options_.background && !weak_from_this().expired()) {
      refresh_later(name);
      // Until the lookup is done, the last answer stands (none before the first one).
      return it != tokens_.end() ? it->second.token : std::nullopt;
    }
  }
  return lookup_now(name);
}

void ClaudeAccounts::refresh_tokens() {
  for (const auto& name : names_) {
    bool stale = true;
    {
      std::lock_guard lock(token_mu_);
      auto it = tokens_.find(name);
      stale = it == tokens_.end() || !fresh(it->second);
    }
    if (stale) lookup_now(name);
  }
}

bool ClaudeAccounts::usable(const std::string& name) { return name == cli_account() || token(name).has_value(); }

std::optional<std::string> ClaudeAccounts::pick() {
  std::map<std::string, std::int64_t> rest;
  {
    std::lock_guard lock(rest_mu_);
    rest = rest_;
  }
  const std::int64_t now = now_s();
  std::vector<std::string> candidates;
  for (const auto& name : names_) {
    if (usable(name)) candidates.push_back(name);
  }
  if (candidates.empty()) return std::nullopt;
  if (rest.empty()) return candidates.front();
  auto rest_of = [&](const std::string& name) -> std::optional<std::int64_t> {
    auto it = rest.find(name);
    if (it == rest.end() || now >= it->second) return std::nullopt;
    return it->second;
  };
  for (const auto& name : candidates) {
    if (!rest_of(name)) return name;
  }
  const std::string* best = &candidates.front();
  for (const auto& name : candidates) {
    if (*rest_of(name) < *rest_of(*best)) best = &name;
  }
  return *best;
}

std::optional<std::string> ClaudeAccounts::pick_other(const std::optional<std::string>& skip) {
  std::map<std::string, std::int64_t> rest;
  {
    std::lock_guard lock(rest_mu_);
    rest = rest_;
  }
  const std::int64_t now = now_s();
  for (const auto& name : names_) {
    if (skip && name == *skip) continue;
    if (!usable(name)) continue;
    auto it = rest.find(name);
    if (it != rest.end() && now < it->second) continue;
    return name;
  }
  return std::nullopt;
}

std::vector<AccountSummary> ClaudeAccounts::summary() {
  std::map<std::string, std::int64_t> rest;
  {
    std::lock_guard lock(rest_mu_);
    rest = rest_;
  }
  const std::int64_t now = now_s();
  std::vector<AccountSummary> out;
  for (const auto& name : names_) {
    AccountSummary s;
    s.name = name;
    s.usable = usable(name);
    if (auto it = rest.find(name); it != rest.end() && now < it->second) {
      s.resting = true;
      s.rest_until = it->second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

void ClaudeAccounts::apply_env(ChildEnv& env, const std::optional<std::string>& account) {
  std::optional<std::string> tok = account ? token(*account) : std::nullopt;
  if (tok) {
    env[std::string(token_env)] = *tok;
  } else {
    env.erase(std::string(token_env));
  }
}

void ClaudeAccounts::mark_limited(const std::optional<std::string>& account, bool has_reset, std::int64_t reset) {
  if (!account) return;
  const std::int64_t until = domain::claude_account::rest_until(now_s(), has_reset, reset);
  {
    std::lock_guard lock(rest_mu_);
    if (std::find(names_.begin(), names_.end(), *account) != names_.end()) {
      auto [it, inserted] = rest_.try_emplace(*account, until);
      if (!inserted && it->second < until) it->second = until;
    }
  }
  log::warn(log_target, "Claude 계정이 한도에 걸려 쉬게 둔다", {{"account", *account}, {"until", static_cast<long long>(until)}});
  save_soon();
}

void ClaudeAccounts::record_usage(const std::optional<std::string>& account,
                                  const std::vector<domain::UsageWindow>& windows) {
  if (!account) return;
  bool changed = false;
  {
    std::lock_guard lock(usage_mu_);
    domain::AccountUsage& usage = usage_[*account];
    const std::vector<domain::UsageWindow> before = usage.windows;
    const std::int64_t now = now_s();
    std::erase_if(usage.windows, [&](const domain::UsageWindow& w) {
      if (w.resets_at && *w.resets_at <= now) return true;
      return std::any_of(windows.begin(), windows.end(), [&](const auto& n) { return n.name == w.name; });
    });
    usage.windows.insert(usage.windows.end(), windows.begin(), windows.end());
    domain::claude_account::sort_windows(usage.windows);
    usage.seen_at = now;
    changed = usage.windows != before;
  }
  if (changed) save_soon();
}

std::vector<domain::AccountStatus> ClaudeAccounts::statuses() {
  const std::string& cli = cli_account();
  const std::optional<std::string> active = pick();
  const std::int64_t now = now_s();
  std::map<std::string, std::int64_t> rest;
  {
    std::lock_guard lock(rest_mu_);
    rest = rest_;
  }
  std::map<std::string, domain::AccountUsage> usage;
  {
    std::lock_guard lock(usage_mu_);
    usage = usage_;
  }
  std::vector<domain::AccountStatus> out;
  for (const auto& name : names_) {
    domain::AccountStatus s;
    s.label = name;
    s.active = active && *active == name;
    const bool has_token = token(name).has_value();
    s.usable = name == cli || has_token;
    s.cli_login = name == cli && !has_token;
    if (auto it = rest.find(name); it != rest.end() && now < it->second) s.resting_until = it->second;
    if (auto it = usage.find(name); it != usage.end()) s.usage = it->second;
    out.push_back(std::move(s));
  }
  return out;
}

void ClaudeAccounts::refresh_rest() {
  const std::string& cli = cli_account();
  if (token(cli)) return;
  {
    std::lock_guard lock(rest_mu_);
    if (rest_.erase(cli) == 0) return;
  }
  log::info(log_target, "주간 한도 API 가 여유를 알려 쉼을 푼다", {{"account", cli}});
  save_soon();
}

void ClaudeAccounts::save_soon() {
  // The reader calls in here with a slot lock held on an event-loop thread: the file is written elsewhere
  // when it can be. Each save writes the state of its own moment, so a later one never loses a change.
  if (options_.background && !weak_from_this().expired()) {
    options_.background([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->save();
    });
    return;
  }
  save();
}

void ClaudeAccounts::save() {
  if (!options_.state_file) return;
  // Saves write one after the other, each through the same temporary file, so the file always holds the old or a
  // complete new state. The state is taken under the same lock: a save that took its copy earlier can never
  // write after one that took a newer copy.
  std::lock_guard lock(save_mu_);
  SavedAccounts saved;
  {
    std::lock_guard rest_lock(rest_mu_);
    const std::int64_t now = now_s();
    for (const auto& name : names_) {
      if (auto it = rest_.find(name); it != rest_.end() && it->second > now) saved.rest[name] = it->second;
    }
    std::lock_guard usage_lock(usage_mu_);
    saved.usage = usage_;
  }
  const std::string bytes = encode_saved(saved);
  if (options_.state_taken) options_.state_taken(bytes);
  (void)write_json_state(*options_.state_file, bytes);
}

namespace claude_accounts {

std::vector<std::string> parse_names(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = text::trim(text.substr(0, comma));
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> keychain_token(const std::string& name, const CommandRunner& run) {
  for (std::string_view owner : {"kel", "ruv"}) {
    const std::string service = std::string(owner) + "/claude-token-" + name;
#ifdef __APPLE__
    const std::vector<std::string> argv = {"security", "find-generic-password", "-s", service, "-w"};
#else
    const std::vector<std::string> argv = {"secret-tool", "lookup", "service", service};
#endif
    std::optional<std::string> out = run(argv, keychain_limit);
    if (!out) continue;
    std::string tok(text::trim(text::to_valid_utf8(*out)));
    if (tok.size() > 6 && tok.starts_with(oauth_token_prefix)) return tok;
  }
  return std::nullopt;
}

std::optional<std::string> keychain_token(const std::string& name) { return keychain_token(name, run_captured); }

std::shared_ptr<ClaudeAccounts> load_pool(const std::filesystem::path& data_dir, const settings::EnvLookup& env) {
  auto pool = ClaudeAccounts::from_env(data_dir, env);
  if (!pool) return nullptr;
  // The first lookups run here, before anything is served, so that picking an account later finds them.
  pool->refresh_tokens();
  std::string accounts;
  for (const auto& s : pool->summary()) {
    if (!accounts.empty()) accounts += ",";
    accounts += s.name;
    if (!s.usable) accounts += "(토큰 없음)";
  }
  log::info(log_target, "Claude 계정 풀을 켠다", {{"accounts", accounts}});
  return pool;
}

}  // namespace claude_accounts
}  // namespace tavrel::adapters
