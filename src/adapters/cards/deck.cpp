#include "adapters/cards/deck.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/cards/card_json.hpp"
#include "support/async/blocking.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/log.hpp"

namespace tavrel::adapters::cards {

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::cards";
// How long after its last change a deck file's stamp is trusted to tell versions apart (file times move in coarse
// steps, a few milliseconds, so two writes of the same size within one step could look alike).
constexpr std::int64_t kStampSettleNs = 1'000'000'000;
// A save that found the file changed by another writer since its hold read it.
constexpr std::string_view kDeckChanged = "카드 목록이 그사이 바뀌었어요. 목록을 새로 고쳐 주세요";

// What a read of a data file found at its path.
struct PlainRead {
  std::optional<std::string> bytes;  // none: nothing at the path
  // Something is at the path that cannot be read as a file (a folder, a FIFO, a file without access): what, for an
  // answer (no path in it). Such a thing is never moved aside: it is not a file that stopped parsing.
  std::optional<std::string> problem;
};

std::string kind_word(mode_t mode) {
  if (S_ISDIR(mode)) return "폴더";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "소켓";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "장치";
  return "그 밖의 것";
}

// Reads the regular file at the path, opened without blocking (a FIFO there must not hold the reader, and the
// deck lock with it, until a writer comes) and refused unless it is a regular file.
PlainRead read_plain_file(const std::filesystem::path& path, std::string_view name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {};
    // A socket cannot be opened at all.
    if (err == ENXIO) return {std::nullopt, std::string(name) + " 자리에 보통 파일이 아닌 것이 있어요 (소켓)"};
    return {std::nullopt, std::string(name) + "을 읽지 못했어요 (" + std::strerror(err) + ")"};
  }
  struct stat st {};
  std::optional<std::string> problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::string(name) + "을 읽지 못했어요 (" + std::strerror(errno) + ")";
  } else if (!S_ISREG(st.st_mode)) {
    problem = std::string(name) + " 자리에 보통 파일이 아닌 것이 있어요 (" + kind_word(st.st_mode) + ")";
  }
  std::string out;
  while (!problem) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::string(name) + "을 읽지 못했어요 (" + std::strerror(errno) + ")";
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (problem) return {std::nullopt, std::move(problem)};
  return {std::move(out), std::nullopt};
}

// The stamp of the file at the path; none when it cannot be read (a missing file is never kept parsed).
std::optional<Deck::FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Deck::FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::int64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// A writer's load of a file: one that was read but does not parse is moved aside before anything replaces it (WARN
// `unparsed`, with where it went); what cannot be read as a file stays where it is (WARN `unreadable`).
template <class Read>
void set_aside_unparsed(const Read& read, const std::filesystem::path& path, std::int64_t now_ms,
                        std::string_view unreadable, std::string_view unparsed) {
  if (read.unusable) {
    log::warn(kTarget, unreadable, {{"error", *read.unusable}, {"path", path.string()}});
  } else if (read.error) {
    auto kept = move_aside(path, now_ms);
    log::warn(kTarget, unparsed, {{"error", *read.error}, {"kept", kept ? kept->string() : std::string()}});
  }
}

DeckRead load_for_change(const std::filesystem::path& path, std::int64_t now_ms) {
  DeckRead read = read_deck(path);
  set_aside_unparsed(read, path, now_ms, "cards.json 을 읽을 수 없다 — 옮기지 않았다",
                     "cards.json 을 못 읽었다 — 빈 목록으로 본다");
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
  PlainRead file = read_plain_file(path, kDeckWord);
  if (file.problem) return {{}, std::nullopt, std::move(file.problem)};
  if (!file.bytes) return {};
  auto cards = domain::card::read_cards(std::string_view(*file.bytes));
  if (!cards) return {{}, cards.error().text_with_path(), std::nullopt};
  return {std::move(*cards), std::nullopt, std::nullopt};
}

Result<void> write_deck(const std::filesystem::path& path, const std::vector<Card>& cards,
                        const FileWritePause& pause) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  auto written = write_file_atomic(path, json_tmp_path(path), domain::card::deck_text(cards), 0600, pause);
  if (written) return ok();
  log::warn(kTarget, "cards.json 을 저장하지 못했다", {{"error", written.error().detail}});
  return fail(with_system_reason(written.error()));
}

LearningRead read_learning(const std::filesystem::path& path) {
  PlainRead file = read_plain_file(path, kLearningWord);
  if (file.problem) return {{}, std::nullopt, std::move(file.problem)};
  if (!file.bytes) return {};
  auto read = json::from_json_text<CardLearning>(*file.bytes);
  if (!read) return {{}, read.error().text_with_path(), std::nullopt};
  return {std::move(*read), std::nullopt, std::nullopt};
}

Result<void> write_learning(const std::filesystem::path& path, const CardLearning& learning,
                            const FileWritePause& pause) {
  auto written = write_file_atomic(path, json_tmp_path(path), json::to_pretty_text(learning), 0600, pause);
  if (written) return ok();
  log::warn(kTarget, "card_prefs.json 을 저장하지 못했다", {{"error", written.error().detail}});
  return fail(with_system_reason(written.error()));
}

std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::int64_t now_ms) {
  std::filesystem::path bad = path;
  bad += ".bad-" + std::to_string(now_ms);
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (ec) return std::nullopt;
  return bad;
}

// ---- the deck ----

// What one hold does with the files: the lock, and the file as the hold read it (or last wrote it).
class Deck::HeldFiles final : public app::cards::DeckHold::Files {
 public:
  HeldFiles(Deck& deck, async::AsyncMutex::Guard guard) : deck_(&deck), guard_(std::move(guard)) {}
  boost::asio::awaitable<Result<void>> save(const std::vector<Card>& cards) override;
  boost::asio::awaitable<CardLearning> load_learning(std::int64_t now_ms) override;
  boost::asio::awaitable<Result<void>> save_learning(CardLearning learning) override;
  void release() override { guard_.unlock(); }

  std::optional<FileStamp> read_stamp;  // none: no file

 private:
  Deck* deck_;
  async::AsyncMutex::Guard guard_;
};

Deck::Deck(DeckOptions options) : o_(std::move(options)), clock_(required_clock(o_.clock, "a card deck")) {}

std::int64_t Deck::now_ms() const { return std::max<std::int64_t>(clock_->now_ms(), 0); }

boost::asio::awaitable<Result<std::vector<Card>>> Deck::load_cards() {
  auto job = [path = paths().cards]() -> Result<std::vector<Card>> {
    DeckRead read = read_deck(path);
    if (read.unusable) {
      log::warn(kTarget, "cards.json 을 읽을 수 없다 — 옮기지 않았다", {{"error", *read.unusable}, {"path", path.string()}});
      return fail(Error::internal(std::move(*read.unusable)));
    }
    if (read.error) log::warn(kTarget, "cards.json 을 못 읽었다 — 빈 목록으로 본다", {{"error", *read.error}});
    return std::move(read.cards);
  };
  co_return co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<CardLearning> Deck::load_learning() {
  auto job = [path = paths().learning] { return read_learning(path).learning; };
  co_return co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<Result<Deck::Hold>> Deck::hold() {
  auto files = std::make_unique<HeldFiles>(*this, co_await lock_.lock());
  const std::int64_t now = now_ms();
  // The stamp is taken before the read: a file changed in between is parsed again next time.
  struct Loaded {
    std::shared_ptr<const Parsed> parsed;
    std::optional<FileStamp> stamp;
    std::optional<std::string> unusable;
  };
  auto job = [path = paths().cards, now, parsed = parsed_]() -> Loaded {
    auto stamp = stamp_of(path);
    if (stamp && parsed && parsed->stamp == *stamp) return {parsed, stamp, std::nullopt};
    DeckRead read = load_for_change(path, now);
    if (read.unusable) return {nullptr, std::nullopt, std::move(read.unusable)};
    auto fresh = std::make_shared<Parsed>();
    fresh->cards = std::move(read.cards);
    // Kept only from a file that read and whose last change is older than the file system's time step, so that
    // a change within the same step and of the same size is never taken for the version kept.
    fresh->keep = stamp && !read.error && now * 1'000'000 - stamp->changed_ns > kStampSettleNs;
    if (fresh->keep) fresh->stamp = *stamp;
    // A file that did not parse was moved aside: what this hold saw is then no file at all.
    return {std::move(fresh), read.error ? stamp_of(path) : stamp, std::nullopt};
  };
  // To its end: the load may move a file aside, which must not happen once this holder has let the lock go.
  Loaded loaded = co_await async::on_blocking_pool_to_end(std::move(job));
  if (loaded.unusable) co_return fail(Error::internal(std::move(*loaded.unusable)));
  std::vector<Card> cards = loaded.parsed->cards;
  files->read_stamp = loaded.stamp;
  parsed_ = loaded.parsed->keep ? std::move(loaded.parsed) : nullptr;
  co_return Hold(std::move(cards), now, std::move(files));
}

boost::asio::awaitable<Result<void>> Deck::HeldFiles::save(const std::vector<Card>& cards) {
  // What this holder writes is read back from the file the next time (its stamp is only known once written).
  deck_->parsed_.reset();
  using Saved = std::pair<Result<void>, std::optional<FileStamp>>;
  auto job = [path = deck_->paths().cards, cards = cards, expected = read_stamp,
              meanwhile = deck_->o_.before_save_check, pause = deck_->o_.write_pause]() -> Saved {
    if (meanwhile) meanwhile(path);
    // The stamp was taken before the read, so a change made while this hold read the file counts as one too.
    if (stamp_of(path) != expected) {
      log::warn(kTarget, "cards.json 이 그사이 다른 곳에서 바뀌었다 — 덮어쓰지 않았다");
      return {fail(Error::conflict(std::string(kDeckChanged))), std::nullopt};
    }
    Result<void> written = write_deck(path, cards, pause);
    return {std::move(written), stamp_of(path)};
  };
  // To its end: a holder cancelled mid-write keeps the lock until the file is whole.
  auto [written, stamp] = co_await async::on_blocking_pool_to_end(std::move(job));
  if (written) read_stamp = stamp;
  co_return written;
}

boost::asio::awaitable<CardLearning> Deck::HeldFiles::load_learning(std::int64_t now) {
  auto job = [path = deck_->paths().learning, now] {
    LearningRead read = read_learning(path);
    set_aside_unparsed(read, path, now, "card_prefs.json 을 읽을 수 없다 — 빈 표로 본다",
                       "card_prefs.json 을 못 읽었다 — 빈 표로 본다");
    return std::move(read.learning);
  };
  co_return co_await async::on_blocking_pool_to_end(std::move(job));
}

boost::asio::awaitable<Result<void>> Deck::HeldFiles::save_learning(CardLearning learning) {
  auto job = [path = deck_->paths().learning, learning = std::move(learning), pause = deck_->o_.write_pause] {
    return write_learning(path, learning, pause);
  };
  co_return co_await async::on_blocking_pool_to_end(std::move(job));
}

}  // namespace tavrel::adapters::cards
