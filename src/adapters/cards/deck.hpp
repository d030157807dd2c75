#pragma once
// The deck store on files: the deck file (cards.json) and the learning file (card_prefs.json) beside it, the one
// lock every change of them holds and the clock that stamps a hold. Every operation
// sees the file as it is now: the holder keeps the cards it last parsed together with the file's identity (device,
// inode, size, status-change time), and parses the file again whenever that identity changed, so a hand edit or
// another writer is always read. File work runs on the blocking pool.
//
// A change of the deck is a hold of the port (app/cards/ports.hpp): lock, load, now, change, save, let go. A deck or learning file that was read but does not parse is moved
// aside to "<name>.bad-<ms>" by the next holder, so a bad card or a hand edit never wipes it. Anything else at the
// deck path that cannot be read as a regular file (a folder, a FIFO, a file without access) stays where it is: the
// hold fails with a text naming the problem. Files are opened without blocking.
//
// The file work of a hold runs on the blocking pool to its end: a holder cancelled while its write runs lets the
// lock go only once the write has ended, so the next holder never writes beside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/cards/ports.hpp"
#include "domain/cards/card.hpp"
#include "domain/cards/learning.hpp"
#include "support/async/async_mutex.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/clock.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::cards {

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
Result<void> write_deck(const std::filesystem::path& path, const std::vector<Card>& cards,
                        const FileWritePause& pause = {});

struct LearningRead {
  CardLearning learning;
  std::optional<std::string> error;     // a regular file was read but does not parse
  std::optional<std::string> unusable;  // what is at the path cannot be read as a regular file
};
LearningRead read_learning(const std::filesystem::path& path);
// Through the "json.tmp" sibling (the folder is not created). A failure is logged (WARN) and its text carries the
// system's reason.
Result<void> write_learning(const std::filesystem::path& path, const CardLearning& learning,
                            const FileWritePause& pause = {});

// Renames the file to "<name>.bad-<ms>"; the new path, or none when the rename failed.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::int64_t now_ms);

struct DeckOptions {
  std::shared_ptr<const Clock> clock;  // required
  settings::EnvLookup env = settings::process_env;
  std::filesystem::path data_dir;
  // Tests: runs in each save's file job, with the deck path, just before the file is checked for another writer's
  // change (the other writer's moment).
  std::function<void(const std::filesystem::path&)> before_save_check = {};
  // Tests: runs inside each rewrite of the deck file and of the learning file, between its write and its flush.
  FileWritePause write_pause = {};
};

class Deck final : public app::cards::DeckStore {
 public:
  using Hold = app::cards::DeckHold;

  explicit Deck(DeckOptions options);
  Deck(const Deck&) = delete;
  Deck& operator=(const Deck&) = delete;

  // Milliseconds since the epoch from the clock handed in; 0 before the epoch.
  std::int64_t now_ms() const;
  DeckPaths paths() const { return deck_paths(o_.env, o_.data_dir); }

  boost::asio::awaitable<Result<std::vector<Card>>> load_cards() override;
  boost::asio::awaitable<CardLearning> load_learning() override;

  // What identifies one version of the deck file without reading it.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  // Takes the deck lock and loads the deck (a file that does not parse is moved aside first). Fails, with the lock
  // let go, when what is at the deck path cannot be read as a file. A hold's save never overwrites a file another
  // writer changed since the hold read it (a hand edit, an outside tool): it fails with a conflict and the other
  // writer's version stays. A learning file that does not parse is moved aside by the hold's learning load.
  boost::asio::awaitable<Result<Hold>> hold() override;

  // Holders queued for the deck lock now (a snapshot, for tests).
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  class HeldFiles;
  struct Parsed {
    FileStamp stamp;
    std::vector<Card> cards;
    bool keep = false;  // the stamp tells this version apart: kept for the next holder
  };
  DeckOptions o_;
  std::shared_ptr<const Clock> clock_;
  async::AsyncMutex lock_;
  // The cards last parsed and the stamp of the file they came from; read and replaced only under lock_.
  std::shared_ptr<const Parsed> parsed_;
};

}  // namespace tavrel::adapters::cards
