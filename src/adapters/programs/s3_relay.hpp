#pragma once
// The object-storage relay of large uploads: upload keys, Signature Version 4 query presigning with the
// credentials of the AWS shared credentials file, and the download and removal of objects through the `curl`
// program. No credential or presigned URL is ever logged, answered or put on a command line.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/async_mutex.hpp"
#include "support/async/task.hpp"
#include "support/core/clock.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::s3_relay {

// Lifetimes of presigned URLs and time limits given to curl.
inline constexpr std::int64_t kPutLifetimeS = 900;
inline constexpr std::int64_t kGetLifetimeS = 300;
inline constexpr std::int64_t kDeleteLifetimeS = 300;
inline constexpr int kFetchMaxTimeS = 300;
inline constexpr int kDeleteMaxTimeS = 30;

// "tavrel-inbox/": the prefix of every upload key.
inline constexpr std::string_view kKeyPrefix = "tavrel-inbox/";

// The keys of one profile of the credentials file.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// Where presigned URLs point: "https" and the bucket's regional virtual host on AWS (the key is then the whole
// path); a configured server's scheme and "host:port" otherwise, with the bucket as the path's first segment
// (path-style, what S3-compatible servers take by default).
struct Endpoint {
  std::string scheme = "https";
  std::string host;
};

// Background removals of objects. Each removal is one short curl run; stop() aborts those still running (the
// runner kills curl's group) and waits for them.
class Removals {
 public:
  void add(async::Task task);
  // Aborts every removal still running (curl's group is killed) and waits for their ends.
  boost::asio::awaitable<void> stop();
  // Waits for the removals started so far to end by themselves.
  boost::asio::awaitable<void> settle();
  std::size_t running() const;

 private:
  mutable std::mutex mu_;
  std::vector<async::Task> tasks_;
};

// The claims of upload keys under way, so that one key makes at most one attachment: a claim takes its key's turn
// for its whole run (a second claim of the key waits for the first), and a claim that stored its attachment leaves
// its answer for the key while the object may still be in the bucket, that is until a removal of the object has
// removed it. A claim coming meanwhile gives the same answer instead of downloading the object again; after a
// removal that failed it also starts the removal again. At most kKeptAnswers answers are kept past a failed removal
// (the oldest goes first). Keys nobody claims or waits for take no room, except that the attachment a key's
// object became is remembered for the kTakenKeys most recent keys while the hub runs: a claim that comes after
// the object has left the bucket answers that attachment (or that it was taken) instead of failing the download.
class Claims : public std::enable_shared_from_this<Claims> {
 public:
  static constexpr std::size_t kKeptAnswers = 1024;
  static constexpr std::size_t kTakenKeys = 4096;
  class Turn;
  // Waits for the key's turn. A waiter that is cancelled leaves the queue.
  boost::asio::awaitable<Turn> take(const std::string& key);
  // The answer a claim of the key stored, while its object may still be in the bucket; none otherwise.
  std::optional<std::string> answered(const std::string& key);
  // Keeps the answer of a claim that stored its attachment (the caller holds the key's turn).
  void remember(const std::string& key, std::string answer);
  // Remembers that the key's object became the attachment `attachment_id` (the oldest of more than kTakenKeys
  // keys is forgotten).
  void record_taken(const std::string& key, std::string attachment_id);
  // The attachment the key's object became, when the key is remembered.
  std::optional<std::string> taken(const std::string& key) const;
  // Whether a removal of the object of the key's answer is to start now: true, and one counts as running, when the
  // key has an answer and no removal of it runs.
  bool start_removal(const std::string& key);
  // A removal has ended; `removed`: the bucket said the object is gone, and the answer goes with it.
  void removal_ended(const std::string& key, bool removed);
  // Keys with an entry (waiters, a holder or an answer), for tests.
  std::size_t keys() const;

 private:
  struct Entry {
    async::AsyncMutex turn;
    std::size_t users = 0;  // claims holding or waiting for the turn
    std::optional<std::string> answer;
    bool removing = false;   // a removal of the object runs
    std::uint64_t kept = 0;   // its place among the answers kept past a failed removal; 0: none
  };
  void leave(const std::string& key);
  // Under mu_: drops the entry when nothing needs it any more.
  void drop_if_unused(const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::map<std::uint64_t, std::string> kept_;  // the answers kept past a failed removal, oldest first
  std::uint64_t next_kept_ = 1;
  std::map<std::string, std::string, std::less<>> taken_;  // key -> the attachment its object became
  std::deque<std::string> taken_order_;                    // the keys of taken_, oldest first
};

// Holds a key's turn; leaves it (and the key's entry, when no one else needs it) when it goes.
class Claims::Turn {
 public:
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&&) = delete;
  ~Turn();

 private:
  friend class Claims;
  Turn(std::shared_ptr<Claims> claims, std::string key) : claims_(std::move(claims)), key_(std::move(key)) {}
  std::shared_ptr<Claims> claims_;
  std::string key_;
  async::AsyncMutex::Guard guard_;
};

// The configured relay: built once at start-up, read-only afterwards (the removals list excepted).
struct Relay {
  std::string bucket;
  std::string region = "ap-northeast-2";
  std::string profile = "personal";
  std::filesystem::path credentials_file;
  std::optional<Endpoint> endpoint;  // none: the bucket's regional host over https
  std::string curl = "curl";         // the program, looked up on the search path when bare
  std::shared_ptr<const Clock> clock;
  boost::asio::any_io_executor executor;  // where removals run
  std::shared_ptr<Removals> removals = std::make_shared<Removals>();

  // The host that URLs name and the signature covers.
  Endpoint target() const;
  // The object's path below the host, as URLs name it and the signature covers it (before encoding): the key
  // on the bucket's own host, "<bucket>/<key>" on a configured endpoint.
  std::string object_path(std::string_view key) const;
  // One claim of a key at a time, and what a finished one stored (see Claims).
  std::shared_ptr<Claims> claims = std::make_shared<Claims>();
};

// The relay from the settings, or none without TAVREL_S3_BUCKET. TAVREL_S3_ENDPOINT ("scheme://host[:port]")
// points presigned URLs at another server (tests); an endpoint that does not read as such is an error that
// names the setting.
Result<std::optional<Relay>> from_settings(std::optional<std::string> bucket, std::string region,
                                           std::string profile, std::shared_ptr<const Clock> clock,
                                           boost::asio::any_io_executor executor,
                                           const settings::EnvLookup& env = settings::process_env);

// A fresh upload key: the prefix and a random version 4 UUID (lower case, hyphenated).
std::string new_upload_key();
// True for exactly the prefix followed by a canonical lower-case version 4 style UUID text.
bool upload_key_ok(std::string_view key);

// Percent-encoding of Signature Version 4: unreserved characters stay, every other byte is "%XX" (upper case).
std::string uri_encode(std::string_view text);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);

// Reads one profile's keys from the text of a credentials file. Errors: the missing-key texts.
Result<Credentials> parse_credentials(std::string_view text, std::string_view profile);

// A presigned URL for `method` on `key`, valid `lifetime_s` from `now_s` (Unix seconds, UTC).
std::string presign_at(const Credentials& creds, const Endpoint& endpoint, std::string_view region,
                       std::string_view method, std::string_view key, std::int64_t lifetime_s, std::int64_t now_s);

// Reads the credentials file anew and presigns with the relay's clock. Errors: the unreadable-file text (the
// file's path followed by " 을 읽지 못했습니다") or the missing-key texts.
Result<std::string> presign(const Relay& relay, std::string_view method, std::string_view key,
                            std::int64_t lifetime_s);

// Downloads the object with curl straight into the file `into` (which curl truncates), and gives the number of
// bytes written, or the object's size when it is over the limit: an announced larger size (curl refuses such an
// object before its first byte), else limit_bytes + 1 (at most that many bytes are ever written, so an object
// over the limit shows even when its size was not announced). The object stays in the bucket. Errors (kind
// upstream): "curl 을 띄우지 못했습니다", "S3 에서 받지 못했습니다: " with curl's error text, or a presign failure.
boost::asio::awaitable<Result<std::uint64_t>> fetch_object(const Relay& relay, std::string key,
                                                            std::uint64_t limit_bytes, std::filesystem::path into);

// Starts the removal of the object in the background; never fails (a removal the bucket refused is logged).
// `ended` (when given) runs once the removal has ended, with whether the bucket said the object is gone (a 2xx or
// 404 answer to the DELETE); a removal that could not start, failed or was aborted gives false.
void delete_object(const Relay& relay, std::string key, std::function<void(bool removed)> ended = {});

// Removes the object of a key whose claim stored its attachment (see Claims), unless a removal of it runs already;
// the relay's claims keep the key's answer until a removal has removed the object.
void remove_claimed(const Relay& relay, const std::string& key);

}  // namespace tavrel::adapters::s3_relay
