#include "adapters/programs/s3_relay.hpp"

#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "adapters/programs/curl_json.hpp"
#include "support/async/process/process.hpp"
#include "support/core/crypto.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"
#include "support/core/uri.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::adapters::s3_relay {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::s3_relay";
// curl's exit code for an announced size over --max-filesize.
constexpr int kCurlFileTooLarge = 63;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "20130524T000000Z" for a Unix time.
std::string amz_date(std::int64_t now_s) {
  std::time_t t = static_cast<std::time_t>(now_s);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonical_path(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    out += uri_encode(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return fail(Error::upstream(path.string() + " 을 읽지 못했습니다"));
  return text.str();
}

// Splits "scheme://host[:port]" (a trailing "/" allowed); none for anything else.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Endpoint e{std::string(text.substr(0, sep)), std::string(text.substr(sep + 3))};
  if (!e.host.empty() && e.host.back() == '/') e.host.pop_back();
  if (e.scheme != "http" && e.scheme != "https") return std::nullopt;
  if (e.host.empty()) return std::nullopt;
  for (char c : e.host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  return e;
}

// curl's options for one URL: the URL goes through an owner-only config file ("-K"), since a presigned URL is a
// short-lived credential that the process list would show.
Result<curl_json::HeaderFile> url_config(std::string_view url) {
  // The URL holds only unreserved characters, "%XX" escapes and ":/?&=": nothing to escape inside the quotes.
  return curl_json::HeaderFile::create({"url = \"" + std::string(url) + "\""});
}

}  // namespace

void Removals::add(async::Task task) {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const async::Task& t) { return t.finished(); });
  tasks_.push_back(std::move(task));
}

boost::asio::awaitable<void> Removals::stop() {
  std::vector<async::Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) co_await t.join();
}

boost::asio::awaitable<void> Removals::settle() {
  std::vector<async::Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = tasks_;
  }
  for (auto& t : tasks) co_await t.join();
}

std::size_t Removals::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.finished() ? 0 : 1;
  return n;
}

Claims::Turn::~Turn() {
  if (!claims_) return;
  guard_.unlock();
  claims_->leave(key_);
}

boost::asio::awaitable<Claims::Turn> Claims::take(const std::string& key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    ++entry->users;
  }
  // Counted before the wait, so that a waiter cancelled in the queue leaves the entry as it found it.
  Turn turn(shared_from_this(), key);
  turn.guard_ = co_await entry->turn.lock();
  co_return turn;
}

std::optional<std::string> Claims::answered(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second->answer;
}

void Claims::remember(const std::string& key, std::string answer) {
  std::lock_guard lock(mu_);
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  slot->answer = std::move(answer);
}

void Claims::record_taken(const std::string& key, std::string attachment_id) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = taken_.insert_or_assign(key, std::move(attachment_id));
  if (!fresh) return;
  taken_order_.push_back(key);
  if (taken_order_.size() > kTakenKeys) {
    taken_.erase(taken_order_.front());
    taken_order_.pop_front();
  }
}

std::optional<std::string> Claims::taken(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = taken_.find(key);
  if (it == taken_.end()) return std::nullopt;
  return it->second;
}

bool Claims::start_removal(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second->answer || it->second->removing) return false;
  it->second->removing = true;
  return true;
}

void Claims::removal_ended(const std::string& key, bool removed) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& entry = *it->second;
  entry.removing = false;
  if (removed) {
    entry.answer.reset();
    if (entry.kept != 0) kept_.erase(std::exchange(entry.kept, 0));
  } else if (entry.answer && entry.kept == 0) {
    // Kept while the object may still be there, within the bound: the oldest kept answer goes first.
    entry.kept = next_kept_++;
    kept_.emplace(entry.kept, key);
    if (kept_.size() > kKeptAnswers) {
      const std::string oldest = kept_.begin()->second;
      kept_.erase(kept_.begin());
      auto& old = *entries_.at(oldest);
      old.kept = 0;
      if (!old.removing) old.answer.reset();
      log::warn(kTarget, "S3 지우기에 실패한 키의 답을 더 두지 못했다", {{"kept", static_cast<long>(kKeptAnswers)}});
      drop_if_unused(oldest);
    }
  }
  drop_if_unused(key);
}

void Claims::leave(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  --it->second->users;
  drop_if_unused(key);
}

void Claims::drop_if_unused(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  const Entry& entry = *it->second;
  if (entry.users == 0 && !entry.answer && !entry.removing) entries_.erase(it);
}

std::size_t Claims::keys() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Endpoint Relay::target() const {
  if (endpoint) return *endpoint;
  return Endpoint{"https", bucket + ".s3." + region + ".amazonaws.com"};
}

std::string Relay::object_path(std::string_view key) const {
  if (!endpoint) return std::string(key);
  return bucket + "/" + std::string(key);
}

Result<std::optional<Relay>> from_settings(std::optional<std::string> bucket, std::string region,
                                           std::string profile, std::shared_ptr<const Clock> clock,
                                           boost::asio::any_io_executor executor, const settings::EnvLookup& env) {
  if (!bucket) return std::optional<Relay>{};
  Relay relay;
  relay.bucket = std::move(*bucket);
  relay.region = std::move(region);
  relay.profile = std::move(profile);
  relay.clock = std::move(clock);
  relay.executor = std::move(executor);
  // Read under its own name only: it is the AWS tools' own setting.
  auto file = env("AWS_SHARED_CREDENTIALS_FILE");
  std::string trimmed = file ? std::string(text::trim(*file)) : std::string();
  relay.credentials_file =
      trimmed.empty() ? settings::home_dir(env) / ".aws" / "credentials" : std::filesystem::path(trimmed);
  if (auto e = settings::env_var("TAVREL_S3_ENDPOINT", env)) {
    auto parsed = parse_endpoint(*e);
    if (!parsed) return fail(Error::invalid("TAVREL_S3_ENDPOINT=" + *e + ": scheme://host[:port] 형식이 아니다"));
    relay.endpoint = std::move(*parsed);
  }
  return std::optional<Relay>(std::move(relay));
}

std::string new_upload_key() { return std::string(kKeyPrefix) + new_uuid_v4(); }

bool upload_key_ok(std::string_view key) {
  if (!key.starts_with(kKeyPrefix)) return false;
  auto id = key.substr(kKeyPrefix.size());
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

// The support toolkit's percent-encoding is exactly the one Signature Version 4 asks for.
std::string uri_encode(std::string_view text) { return uri::encode(text); }

std::string hmac_sha256(std::string_view key, std::string_view data) { return crypto::hmac_sha256(key, data); }

std::string to_hex(std::string_view bytes) { return crypto::hex_lower(bytes); }

Result<Credentials> parse_credentials(std::string_view text, std::string_view profile) {
  std::optional<std::string> id, secret, token;
  bool in_profile = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      in_profile = text::trim(line.substr(1, line.size() - 2)) == profile;
      continue;
    }
    if (!in_profile) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = text::trim(line.substr(0, eq));
    auto value = std::string(text::trim(line.substr(eq + 1)));
    if (name == "aws_access_key_id") id = std::move(value);
    else if (name == "aws_secret_access_key") secret = std::move(value);
    else if (name == "aws_session_token") token = std::move(value);
  }
  if (!id) return fail(Error::upstream("프로필 " + std::string(profile) + " 에 aws_access_key_id 가 없습니다"));
  if (!secret) return fail(Error::upstream("프로필 " + std::string(profile) + " 에 aws_secret_access_key 가 없습니다"));
  return Credentials{std::move(*id), std::move(*secret), std::move(token)};
}

std::string presign_at(const Credentials& creds, const Endpoint& endpoint, std::string_view region,
                       std::string_view method, std::string_view key, std::int64_t lifetime_s, std::int64_t now_s) {
  const std::string date = amz_date(now_s);
  const std::string stamp = date.substr(0, 8);
  const std::string scope = stamp + "/" + std::string(region) + "/s3/aws4_request";
  const std::string path = canonical_path(key);

  // Already in byte order of the names ("X-Amz-Security-Token" sorts before "X-Amz-SignedHeaders").
  std::vector<std::pair<std::string_view, std::string>> params{
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", creds.access_key_id + "/" + scope},
      {"X-Amz-Date", date},
      {"X-Amz-Expires", std::to_string(lifetime_s)},
  };
  if (creds.session_token) params.emplace_back("X-Amz-Security-Token", *creds.session_token);
  params.emplace_back("X-Amz-SignedHeaders", "host");
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    query += uri_encode(value);
  }

  std::string canonical = std::string(method) + "\n/" + path + "\n" + query + "\nhost:" + endpoint.host +
                          "\n\nhost\nUNSIGNED-PAYLOAD";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + crypto::sha256_hex(canonical);
  std::string k = hmac_sha256("AWS4" + creds.secret_access_key, stamp);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, "s3");
  k = hmac_sha256(k, "aws4_request");
  std::string signature = to_hex(hmac_sha256(k, to_sign));
  return endpoint.scheme + "://" + endpoint.host + "/" + path + "?" + query + "&X-Amz-Signature=" + signature;
}

Result<std::string> presign(const Relay& relay, std::string_view method, std::string_view key,
                            std::int64_t lifetime_s) {
  auto text = read_file(relay.credentials_file);
  if (!text) return fail(text.error());
  auto creds = parse_credentials(*text, relay.profile);
  if (!creds) return fail(creds.error());
  return presign_at(*creds, relay.target(), relay.region, method, relay.object_path(key), lifetime_s,
                    relay.clock->now_ms() / 1000);
}

boost::asio::awaitable<Result<std::uint64_t>> fetch_object(const Relay& relay, std::string key,
                                                            std::uint64_t limit_bytes, std::filesystem::path into) {
  auto url = presign(relay, "GET", key, kGetLifetimeS);
  if (!url) co_return fail(Error::upstream(url.error().text));
  auto config = url_config(*url);
  if (!config) co_return fail(Error::upstream("curl 을 띄우지 못했습니다"));
  async::Command cmd;
  cmd.program = relay.curl;
  // The announced length is written out even when curl gives up on it, so that a refusal can say the size.
  cmd.args = {"--silent", "--show-error", "--fail", "--max-time", std::to_string(kFetchMaxTimeS),
              "--max-filesize", std::to_string(limit_bytes), "--write-out", "%header{content-length}",
              "--output", into.string(), "-K", config->path().string()};
  async::RunOptions options;
  // curl applies --max-filesize only to an announced size. The file size limit stops its writes one byte past
  // the limit whatever the server sends, which is enough to refuse the object.
  options.file_size_limit = limit_bytes + 1;
  options.stdout_limit = 64 * 1024;
  options.stderr_limit = 64 * 1024;
  auto run = co_await async::run(std::move(cmd), std::move(options));
  if (!run) co_return fail(Error::upstream("curl 을 띄우지 못했습니다"));
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(into, ec);
  // Past the limit curl fails on its next write ("Failure writing output"): the object is too large, which the
  // caller says in its own words.
  if (!ec && size > limit_bytes) co_return static_cast<std::uint64_t>(size);
  if (run->status.code == kCurlFileTooLarge) {
    // Refused before the first byte: the announced size, or one past the limit should it not read as a number.
    std::uint64_t announced = 0;
    const auto text = text::trim(run->out);
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), announced);
    const bool read = err == std::errc() && end == text.data() + text.size() && announced > limit_bytes;
    co_return read ? announced : limit_bytes + 1;
  }
  if (!run->status.success()) {
    auto err = text::to_valid_utf8(run->err);
    co_return fail(Error::upstream("S3 에서 받지 못했습니다: " + std::string(text::trim(err))));
  }
  if (ec) co_return fail(Error::upstream("S3 에서 받지 못했습니다: " + ec.message()));
  co_return static_cast<std::uint64_t>(size);
}

void delete_object(const Relay& relay, std::string key, std::function<void(bool removed)> ended) {
  auto url = presign(relay, "DELETE", key, kDeleteLifetimeS);
  auto config = url ? url_config(*url) : Result<curl_json::HeaderFile>(fail(url.error()));
  if (!config) {
    if (ended) ended(false);
    return;
  }
  auto file = std::make_shared<curl_json::HeaderFile>(std::move(*config));
  async::Command cmd;
  cmd.program = relay.curl;
  // The body goes, the status is what curl prints.
  cmd.args = {"--silent", "--max-time", std::to_string(kDeleteMaxTimeS), "-X", "DELETE", "-o", "/dev/null",
              "-w", "%{http_code}", "-K", file->path().string()};
  auto body = [cmd = std::move(cmd), file, ended = std::move(ended)]() mutable -> boost::asio::awaitable<void> {
    // Runs `ended` as the removal ends, an aborted one too (which removed nothing as far as anyone knows).
    struct OnEnd {
      std::function<void(bool)> run;
      bool removed = false;
      ~OnEnd() {
        if (run) run(removed);
      }
    } on_end{std::move(ended)};
    auto run = co_await async::run(std::move(cmd), async::RunOptions{});
    if (!run) {
      log::debug(kTarget, "S3 지우기를 띄우지 못했다", {{"error", run.error().text}});
      co_return;
    }
    const std::string status(text::trim(run->out));
    on_end.removed = run->status.success() && (status.starts_with('2') || status == "404");
    if (!on_end.removed) {
      log::warn(kTarget, "S3 에서 지우지 못했다",
                {{"status", status}, {"exit", run->status.describe()}});
    }
  };
  relay.removals->add(async::Task::spawn(relay.executor, std::move(body), "s3 delete"));
}

void remove_claimed(const Relay& relay, const std::string& key) {
  if (!relay.claims->start_removal(key)) return;
  delete_object(relay, key, [claims = relay.claims, key](bool removed) { claims->removal_ended(key, removed); });
}

}  // namespace tavrel::adapters::s3_relay
