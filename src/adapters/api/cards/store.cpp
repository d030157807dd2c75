#include "adapters/api/cards/store.hpp"

// g++ 12 pairs a coroutine frame's aligned allocation with the frame's own delete operator once both are
// inlined into the coroutine's ramp, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "domain/cards/card_json.hpp"
#include "support/async/blocking.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/crypto.hpp"
#include "support/core/file_read.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::http_cards {

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::http_cards";
// How long after its last change a deck file's stamp is trusted to tell versions apart (file times move in coarse
// steps, a few milliseconds, so two writes of the same size within one step could look alike).
constexpr std::int64_t kStampSettleNs = 1'000'000'000;
// A save that found the file changed by another writer since its hold read it.
constexpr std::string_view kDeckChanged = "카드 목록이 그사이 바뀌었어요. 목록을 새로 고쳐 주세요";

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The file's bytes; none when it does not exist; an error text when it exists and cannot be read.
std::expected<std::optional<std::string>, std::string> read_bytes(const std::filesystem::path& path) {
  auto read = read_file_if_present(path);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// The stamp of the file at the path; none when it cannot be read (a missing file is never kept parsed).
std::optional<Deck::FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Deck::FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::int64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The writer's load: a file that exists but does not read is moved aside before anything replaces it.
DeckRead load_for_change(const std::filesystem::path& path, std::int64_t now_ms) {
  DeckRead read = read_deck(path);
  if (read.error) {
    auto kept = move_aside(path, now_ms);
    log::warn(kTarget, "cards.json 을 못 읽었다 — 빈 목록으로 본다",
              {{"error", *read.error}, {"kept", kept ? kept->string() : std::string()}});
  }
  return read;
}

}  // namespace

DeckPaths deck_paths(const settings::EnvLookup& env, const std::filesystem::path& data_dir) {
  DeckPaths p;
  if (auto v = env("TAVREL_CARDS_FILE")) p.cards = std::filesystem::path(*v);
  else p.cards = data_dir / kDeckName;
  p.learning = p.cards;
  p.learning.replace_filename(kLearningName);
  return p;
}

DeckRead read_deck(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return {{}, bytes.error()};
  if (!*bytes) return {};
  auto cards = domain::card::read_cards(std::string_view(**bytes));
  if (!cards) return {{}, cards.error().text_with_path()};
  return {std::move(*cards), std::nullopt};
}

Result<void> write_deck(const std::filesystem::path& path, const std::vector<Card>& cards) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  auto written = write_file_atomic(path, json_tmp_path(path), domain::card::deck_text(cards));
  if (!written) return fail(Error::internal(written.error().text));
  return {};
}

LearningRead read_learning(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return {{}, bytes.error()};
  if (!*bytes) return {};
  auto read = json::from_json_text<CardLearning>(**bytes);
  if (!read) return {{}, read.error().text_with_path()};
  return {std::move(*read), std::nullopt};
}

void write_learning(const std::filesystem::path& path, const CardLearning& learning) {
  (void)write_file_atomic(path, json_tmp_path(path), json::to_pretty_text(learning));
}

std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::int64_t now_ms) {
  std::filesystem::path bad = path;
  bad += ".bad-" + std::to_string(now_ms);
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (ec) return std::nullopt;
  return bad;
}

std::uint64_t deck_rev(const std::vector<Card>& cards, std::uint64_t running) {
  std::string bytes;
  put_le64(bytes, running);
  for (const Card& c : cards) {
    bytes += c.id;
    bytes += '\xFF';
    put_le64(bytes, static_cast<std::uint64_t>(c.updated_at_ms));
    bytes += c.title;
    bytes += '\xFF';
    bytes += static_cast<char>(static_cast<unsigned char>(c.status));
  }
  return crypto::siphash13(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), bytes);
}

// ---- the deck ----

Deck::Deck(DeckOptions options)
    : o_(std::move(options)), clock_(o_.clock ? o_.clock : std::make_shared<SystemClock>()), ids_(*clock_) {}

std::int64_t Deck::now_ms() const { return std::max<std::int64_t>(clock_->now_ms(), 0); }

std::string Deck::new_id() { return ids_.next(); }

boost::asio::awaitable<std::vector<Card>> Deck::load_cards() {
  auto job = [path = paths().cards] {
    DeckRead read = read_deck(path);
    if (read.error) log::warn(kTarget, "cards.json 을 못 읽었다 — 빈 목록으로 본다", {{"error", *read.error}});
    return std::move(read.cards);
  };
  co_return co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<CardLearning> Deck::load_learning() {
  auto job = [path = paths().learning] { return read_learning(path).learning; };
  co_return co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<Deck::Hold> Deck::hold() {
  auto guard = co_await lock_.lock();
  Hold h(*this, std::move(guard));
  h.now_ms = now_ms();
  // The stamp is taken before the read: a file changed in between is parsed again next time.
  using Loaded = std::pair<std::shared_ptr<const Parsed>, std::optional<FileStamp>>;
  auto job = [path = paths().cards, now = h.now_ms, parsed = parsed_]() -> Loaded {
    auto stamp = stamp_of(path);
    if (stamp && parsed && parsed->stamp == *stamp) return {parsed, stamp};
    DeckRead read = load_for_change(path, now);
    auto fresh = std::make_shared<Parsed>();
    fresh->cards = std::move(read.cards);
    // Kept only from a file that read and whose last change is older than the file system's time step, so that
    // a change within the same step and of the same size is never taken for the version kept.
    fresh->keep = stamp && !read.error && now * 1'000'000 - stamp->changed_ns > kStampSettleNs;
    if (fresh->keep) fresh->stamp = *stamp;
    // A file that did not read was moved aside: what this hold saw is then no file at all.
    return {std::move(fresh), read.error ? stamp_of(path) : stamp};
  };
  auto [loaded, read_stamp] = co_await async::on_blocking_pool(std::move(job));
  h.cards = loaded->cards;
  h.read_stamp_ = read_stamp;
  parsed_ = loaded->keep ? std::move(loaded) : nullptr;
  co_return h;
}

boost::asio::awaitable<Result<void>> Deck::Hold::save() {
  // What this holder writes is read back from the file the next time (its stamp is only known once written).
  deck_->parsed_.reset();
  using Saved = std::pair<Result<void>, std::optional<FileStamp>>;
  auto job = [path = deck_->paths().cards, cards = cards, expected = read_stamp_]() -> Saved {
    // The stamp was taken before the read, so a change made while this hold read the file counts as one too.
    if (stamp_of(path) != expected) {
      log::warn(kTarget, "cards.json 이 그사이 다른 곳에서 바뀌었다 — 덮어쓰지 않았다");
      return {fail(Error::conflict(std::string(kDeckChanged))), std::nullopt};
    }
    Result<void> written = write_deck(path, cards);
    return {std::move(written), stamp_of(path)};
  };
  auto [written, stamp] = co_await async::on_blocking_pool(std::move(job));
  if (written) read_stamp_ = stamp;
  co_return written;
}

boost::asio::awaitable<CardLearning> Deck::Hold::load_learning() {
  auto job = [path = deck_->paths().learning, now = now_ms] {
    LearningRead read = read_learning(path);
    if (read.error) {
      auto kept = move_aside(path, now);
      log::warn(kTarget, "card_prefs.json 을 못 읽었다 — 빈 표로 본다",
                {{"error", *read.error}, {"kept", kept ? kept->string() : std::string()}});
    }
    return std::move(read.learning);
  };
  co_return co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<void> Deck::Hold::save_learning(CardLearning learning) {
  auto job = [path = deck_->paths().learning, learning = std::move(learning)] { write_learning(path, learning); };
  co_await async::on_blocking_pool(std::move(job));
}

}  // namespace tavrel::adapters::http_cards
