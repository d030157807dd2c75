#pragma once
// What the card service needs of the outside: the deck store (the deck and its learning table under one lock),
// the knowledge tool that settles kg cards, the card call of a collection run and the lock that keeps one run at
// a time per data folder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/cards/card.hpp"
#include "domain/cards/learning.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"

namespace tavrel::app::cards {

using domain::Card;
using domain::CardLearning;

// One hold of the deck lock with the deck as loaded under it: change `cards`, `save()`, then let the hold go
// (`release()` or the end of the hold).
class DeckHold {
 public:
  // What the store does for one hold; the lock is held while it lives and until `release()`.
  class Files {
   public:
    virtual ~Files() = default;
    virtual boost::asio::awaitable<Result<void>> save(const std::vector<Card>& cards) = 0;
    virtual boost::asio::awaitable<CardLearning> load_learning(std::int64_t now_ms) = 0;
    virtual boost::asio::awaitable<Result<void>> save_learning(CardLearning learning) = 0;
    virtual void release() = 0;
  };

  DeckHold(std::vector<Card> loaded, std::int64_t now, std::unique_ptr<Files> files)
      : cards(std::move(loaded)), now_ms(now), files_(std::move(files)) {}
  DeckHold(DeckHold&&) = default;
  DeckHold& operator=(DeckHold&&) = default;

  std::vector<Card> cards;  // as loaded under the lock
  std::int64_t now_ms = 0;  // read once the lock was taken
  // Writes `cards`; the error (kind internal, the file system's text) leaves the old deck in place. A deck that
  // another writer changed since this hold read it is not overwritten: the save fails with a conflict.
  boost::asio::awaitable<Result<void>> save() { return files_->save(cards); }
  // The learning table under the same hold (what cannot be read counts as an empty table).
  boost::asio::awaitable<CardLearning> load_learning() { return files_->load_learning(now_ms); }
  // The error (logged) carries the system's reason.
  boost::asio::awaitable<Result<void>> save_learning(CardLearning learning) {
    return files_->save_learning(std::move(learning));
  }
  void release() { files_->release(); }

 private:
  std::unique_ptr<Files> files_;
};

class DeckStore {
 public:
  virtual ~DeckStore() = default;
  // Takes the deck lock and loads the deck. Fails, with the lock let go, when the deck cannot be read at all.
  virtual boost::asio::awaitable<Result<DeckHold>> hold() = 0;
  // Reads without the lock (what a change may find already changed): the deck, empty when it does not parse; the
  // error when it cannot be read at all.
  virtual boost::asio::awaitable<Result<std::vector<Card>>> load_cards() = 0;
  virtual boost::asio::awaitable<CardLearning> load_learning() = 0;
};

// The knowledge tool `kg` as the cards use it.
class KnowledgeTool {
 public:
  virtual ~KnowledgeTool() = default;
  // Settles one card reference with a verb: the tool's JSON as it printed it (its `ok` and `error` are the caller's
  // to read), or the error text of a run that gave none.
  virtual boost::asio::awaitable<Result<json::Value>> decide(std::string ref, std::string verb,
                                                             std::optional<std::string> note) = 0;
};

// One candidate thread of a collection run.
struct CollectJob {
  json::Value thread;                 // the Thread value, marks included
  std::vector<json::Value> messages;  // newest 12, oldest first
  json::Value answer;                 // the last finished agent answer among them
  std::string key;                    // thread id ":" answer id
};

// The card call of a collection run: one card made for one thread whose answer finished.
class CardCall {
 public:
  // The calls of one run, which share what they learn on the way (the titles of the links they look at).
  class Run {
   public:
    virtual ~Run() = default;
    // The card as a JSON value (never fails: every fault ends in a plainer card).
    virtual boost::asio::awaitable<json::Value> card_for(CollectJob job) = 0;
  };
  virtual ~CardCall() = default;
  // Whether the calls' environment names a thread (TAVREL_THREAD_ID): the hub then runs inside an agent's turn and
  // collects nothing.
  virtual bool inside_turn() const = 0;
  virtual std::unique_ptr<Run> start_run() = 0;
};

// The lock that keeps one collection run at a time per data folder.
class CollectLocks {
 public:
  class Held {
   public:
    virtual ~Held() = default;
  };
  virtual ~CollectLocks() = default;
  // The lock, held while the handle lives; none (logged) when another holder has it or it cannot be taken.
  virtual std::unique_ptr<Held> take() = 0;
};

}  // namespace tavrel::app::cards
