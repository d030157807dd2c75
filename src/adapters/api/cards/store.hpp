#pragma once
// The deck file (cards.json) and the learning file (card_prefs.json) beside it, the one lock every change of
// them holds, the deck revision, the clock that stamps cards and the last revision announced. Every operation
// sees the file as it is now: the holder keeps the cards it last parsed together with the file's identity (device,
// inode, size, status-change time), and parses the file again whenever that identity changed, so a hand edit or
// another writer is always read. File work runs on the blocking pool.
//
// A change of the deck is: `auto hold = co_await deck.hold();` (lock, load, now), change `hold.cards`,
// `co_await hold.save()`, then let the hold go. A deck or learning file that was read but does not parse is moved
// aside to "<name>.bad-<ms>" by the next holder, so a bad card or a hand edit never wipes it. Anything else at the
// deck path that cannot be read as a regular file (a folder, a FIFO, a file without access) stays where it is: the
// hold fails with a text naming the problem. Files are opened without blocking.
//
// The file work of a hold runs on the blocking pool to its end: a holder cancelled while its write runs lets the
// lock go only once the write has ended, so the next holder never writes beside it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/calendar/kg.hpp"
#include "domain/cards/card.hpp"
#include "domain/cards/learning.hpp"
#include "support/async/async_mutex.hpp"
#include "support/async/task.hpp"
#include "support/core/clock.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::adapters::http_cards {

using domain::Card;
using domain::CardLearning;

inline constexpr std::string_view kDeckName = "cards.json";
inline constexpr std::string_view kLearningName = "card_prefs.json";

struct DeckPaths {
  std::filesystem::path cards;
  std::filesystem::path learning;  // card_prefs.json beside the deck file, whatever that is called
};

// TAVREL_CARDS_FILE as written (read directly: no CORVESSA_ name, no trimming, an empty value counts), else
// cards.json in the data folder.
DeckPaths deck_paths(const settings::EnvLookup& env, const std::filesystem::path& data_dir);

inline constexpr std::string_view kDeckWord = "카드 파일";
inline constexpr std::string_view kLearningWord = "카드 학습 파일";

// What a read of the deck file found: the cards; when a regular file was read but does not parse, why; when what is
// at the path cannot be read as a regular file, what (for an answer: no path in it).
struct DeckRead {
  std::vector<Card> cards;
  std::optional<std::string> error;
  std::optional<std::string> unusable;
};
DeckRead read_deck(const std::filesystem::path& path);
// Pretty-printed (two-space indent, "[]" for none) through the "json.tmp" sibling; creates the folder. A failure is
// logged (WARN) and its text carries the system's reason.
Result<void> write_deck(const std::filesystem::path& path, const std::vector<Card>& cards);

struct LearningRead {
  CardLearning learning;
  std::optional<std::string> error;     // a regular file was read but does not parse
  std::optional<std::string> unusable;  // what is at the path cannot be read as a regular file
};
LearningRead read_learning(const std::filesystem::path& path);
// Through the "json.tmp" sibling (the folder is not created). A failure is logged (WARN) and its text carries the
// system's reason.
Result<void> write_learning(const std::filesystem::path& path, const CardLearning& learning);

// Renames the file to "<name>.bad-<ms>"; the new path, or none when the rename failed.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::int64_t now_ms);

// SipHash-1-3 under a zero key of `running` and each card's id, update time, title and status.
std::uint64_t deck_rev(const std::vector<Card>& cards, std::uint64_t running);

struct DeckOptions {
  std::shared_ptr<const Clock> clock;  // required
  settings::EnvLookup env = settings::process_env;
  std::filesystem::path data_dir;
  kg::KgRunner kg;  // how the knowledge tool is run for kg cards
  // Tests: runs in each save's file job, with the deck path, just before the file is checked for another writer's
  // change (the other writer's moment).
  std::function<void(const std::filesystem::path&)> before_save_check = {};
};

class Deck {
 public:
  explicit Deck(DeckOptions options);
  Deck(const Deck&) = delete;
  Deck& operator=(const Deck&) = delete;

  // Milliseconds since the epoch from the clock handed in; 0 before the epoch.
  std::int64_t now_ms() const;
  // A fresh time-ordered id, and the generator that gives it.
  std::string new_id();
  UuidV7Generator& ids() { return ids_; }
  // The background sweeps of the knowledge tool that bundle swipes start, and the learning of a swipe whose send went
  // through (which a cancelled handler must not drop); shutdown stops them with the loop.
  async::TaskGroup& sweeps() { return sweeps_; }
  DeckPaths paths() const { return deck_paths(o_.env, o_.data_dir); }
  const kg::KgRunner& kg() const { return o_.kg; }

  // Reads without the lock (what a change may find already changed): the deck, empty when it does not parse; the
  // error when what is at the path cannot be read as a file.
  boost::asio::awaitable<Result<std::vector<Card>>> load_cards();
  boost::asio::awaitable<CardLearning> load_learning();

  // What identifies one version of the deck file without reading it.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  class Hold {
   public:
    Hold(Hold&&) = default;
    Hold& operator=(Hold&&) = default;
    std::vector<Card> cards;  // as loaded under the lock
    std::int64_t now_ms = 0;  // read once the lock was taken
    // Writes `cards`; the error (kind internal, the file system's text) leaves the old file in place. A file that
    // another writer changed since this hold read it (a hand edit, an outside tool) is not overwritten: the save
    // fails with a conflict and the other writer's version stays.
    boost::asio::awaitable<Result<void>> save();
    // The learning table under the same hold (a file that does not parse is moved aside first; what cannot be read
    // as a file is left and counts as an empty table).
    boost::asio::awaitable<CardLearning> load_learning();
    // The error (logged) carries the system's reason.
    boost::asio::awaitable<Result<void>> save_learning(CardLearning learning);
    void release() { guard_.unlock(); }

   private:
    friend class Deck;
    Hold(Deck& deck, async::AsyncMutex::Guard guard) : deck_(&deck), guard_(std::move(guard)) {}
    Deck* deck_;
    async::AsyncMutex::Guard guard_;
    std::optional<FileStamp> read_stamp_;  // the file as this hold read it (or last wrote it); none: no file
  };

  // Takes the deck lock and loads the deck (a file that does not parse is moved aside first). Fails, with the lock
  // let go, when what is at the deck path cannot be read as a file.
  boost::asio::awaitable<Result<Hold>> hold();

  // Holders queued for the deck lock now (a snapshot, for tests).
  std::size_t waiting() const { return lock_.waiting(); }

  // Records the revision last announced; true when it differs from the one before.
  bool swap_announced(std::uint64_t rev) { return announced_.exchange(rev) != rev; }

  // The run flag of the card collection over this deck: set from the environment guard to the lock's release,
  // so that one run at a time goes on in this hub.
  std::atomic<bool>& collect_running() { return collect_running_; }

 private:
  struct Parsed {
    FileStamp stamp;
    std::vector<Card> cards;
    bool keep = false;  // the stamp tells this version apart: kept for the next holder
  };
  DeckOptions o_;
  std::shared_ptr<const Clock> clock_;
  UuidV7Generator ids_;
  async::AsyncMutex lock_;
  std::atomic<std::uint64_t> announced_{0};
  std::atomic<bool> collect_running_{false};
  async::TaskGroup sweeps_;
  // The cards last parsed and the stamp of the file they came from; read and replaced only under lock_.
  std::shared_ptr<const Parsed> parsed_;
};

}  // namespace tavrel::adapters::http_cards
