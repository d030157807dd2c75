#include "adapters/cards/deck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "domain/cards/card_json.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/runtime.hpp"
#include "support/async/task.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/file_read.hpp"
#include "support/env_table.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/slow_writes.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::cards {
namespace {

using testing::env_table;

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return ms; }
  std::int64_t ms = 1'700'000'000'000;
};

Card card(std::string id, std::string title = "제목") {
  Card c;
  c.id = std::move(id);
  c.source = "kg";
  c.source_ref = "a1";
  c.title = std::move(title);
  return c;
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}


TEST(DeckFiles, PathsFollowTheSettingAndTheLearningFileSitsBeside) {
  auto by_default = deck_paths(env_table({}), "/data");
  EXPECT_EQ(by_default.cards, "/data/cards.json");
  EXPECT_EQ(by_default.learning, "/data/card_prefs.json");
  auto named = deck_paths(env_table({{"TAVREL_CARDS_FILE", "/x/y/deck.txt"}, {"CORVESSA_CARDS_FILE", "/no"}}), "/data");
  EXPECT_EQ(named.cards, "/x/y/deck.txt");
  EXPECT_EQ(named.learning, "/x/y/card_prefs.json");
  EXPECT_EQ(deck_paths(env_table({{"CORVESSA_CARDS_FILE", "/old/cards.json"}}), "/d").cards, "/d/cards.json");
}

TEST(DeckFiles, TheDeckIsWrittenPrettyAndReadBack) {
  testing::TempDir dir;
  const auto path = dir.path() / "sub" / "deck.txt";
  ASSERT_TRUE(write_deck(path, {}));
  EXPECT_EQ(read_whole_file(path), "[]");
  Card c = card("c1", "한글 \"따옴표\"");
  c.context.ask = "묻기";
  ASSERT_TRUE(write_deck(path, {c}));
  const std::string text = *read_whole_file(path);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"c1\",\n    \"source\": \"kg\",")) << text;
  EXPECT_NE(text.find("\"title\": \"한글 \\\"따옴표\\\"\""), std::string::npos);
  EXPECT_NE(text.find("\"tags\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"context\": {\n      \"ask\": \"묻기\"\n    },"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  }\n]"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "deck.json.tmp"));
  DeckRead back = read_deck(path);
  EXPECT_FALSE(back.error);
  ASSERT_EQ(back.cards.size(), 1u);
  EXPECT_EQ(back.cards[0], c);
}

TEST(DeckFiles, UnreadableDecksReadEmptyWithTheReason) {
  testing::TempDir dir;
  const auto path = dir.path() / "cards.json";
  DeckRead missing = read_deck(path);
  EXPECT_TRUE(missing.cards.empty());
  EXPECT_FALSE(missing.error);
  const std::string_view bad[] = {"", "{}", "[] x", R"([{"source":"kg","source_ref":"a"}])"};
  for (std::string_view text : bad) {
    write_text(path, text);
    DeckRead read = read_deck(path);
    EXPECT_TRUE(read.cards.empty()) << text;
    EXPECT_TRUE(read.error) << text;
  }
}

TEST(DeckHold, AFileThatDoesNotReadIsMovedAsideBeforeTheNextSave) {
  testing::TempDir dir;
  auto clock = std::make_shared<FixedClock>();
  Deck deck(DeckOptions{clock, env_table({}), dir.path(), {}});
  const auto cards = dir.path() / "cards.json";
  const auto learning = dir.path() / "card_prefs.json";
  write_text(cards, R"([{"source":"kg","source_ref":"a1","title":"t"},{"title":"hand edit"}])");
  write_text(learning, "{not json");
  testing::LogCapture log;

  // A reader leaves the file where it is.
  EXPECT_TRUE(testing::run_coro(deck.load_cards())->empty());
  EXPECT_TRUE(std::filesystem::exists(cards));
  EXPECT_EQ(testing::run_coro(deck.load_learning()), CardLearning{});

  testing::run_coro([&]() -> boost::asio::awaitable<void> {
    auto held = co_await deck.hold();
    EXPECT_TRUE(held);
    if (!held) co_return;
    Deck::Hold& hold = *held;
    EXPECT_TRUE(hold.cards.empty());
    EXPECT_EQ(hold.now_ms, clock->ms);
    EXPECT_EQ(co_await hold.load_learning(), CardLearning{});
    hold.cards.push_back(card("fresh"));
    EXPECT_TRUE(co_await hold.save());
    EXPECT_TRUE(co_await hold.save_learning(CardLearning{{}, 4}));
  }());
  const std::string stamp = std::to_string(clock->ms);
  EXPECT_EQ(read_whole_file(dir.path() / ("cards.json.bad-" + stamp)),
            R"([{"source":"kg","source_ref":"a1","title":"t"},{"title":"hand edit"}])");
  EXPECT_EQ(read_whole_file(dir.path() / ("card_prefs.json.bad-" + stamp)), "{not json");
  EXPECT_EQ(testing::run_coro(deck.load_cards())->at(0).id, "fresh");
  EXPECT_EQ(testing::run_coro(deck.load_learning()).swipes, 4u);
  auto warned = log.matching("cards.json 을 못 읽었다 — 빈 목록으로 본다");
  ASSERT_FALSE(warned.empty());
  EXPECT_NE(warned.back().find("cards.json.bad-" + stamp), std::string::npos);
  EXPECT_EQ(log.matching("card_prefs.json.bad-" + stamp).size(), 1u);
}

TEST(DeckHold, EveryHolderSeesTheFileAsItIsNowThoughTheParsedDeckIsKept) {
  testing::TempDir dir;
  auto clock = std::make_shared<FixedClock>();
  // Far past the files' change times, so that the parsed deck is kept between holders.
  clock->ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                  .count();
  Deck deck(DeckOptions{clock, env_table({}), dir.path(), {}});
  const auto path = dir.path() / "cards.json";
  auto held_ids = [&] {
    return testing::run_coro([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      auto hold = co_await deck.hold();
      std::vector<std::string> ids;
      for (const Card& c : hold->cards) ids.push_back(c.id);
      co_return ids;
    }());
  };
  using Ids = std::vector<std::string>;
  ASSERT_TRUE(write_deck(path, {card("a")}));
  EXPECT_EQ(held_ids(), Ids{"a"});
  EXPECT_EQ(held_ids(), Ids{"a"});
  // A hand edit in place, a replacement and a save of the hub's own are each read at the next hold.
  write_text(path, R"([{"id":"b1","source":"kg","source_ref":"x","title":"t"}])");
  EXPECT_EQ(held_ids(), Ids{"b1"});
  ASSERT_TRUE(write_deck(path, {card("c"), card("d")}));
  EXPECT_EQ(held_ids(), (Ids{"c", "d"}));
  testing::run_coro([&]() -> boost::asio::awaitable<void> {
    auto hold = co_await deck.hold();
    hold->cards.pop_back();
    EXPECT_TRUE(co_await hold->save());
  }());
  EXPECT_EQ(held_ids(), Ids{"c"});
  // A kept deck never hides a file that stopped reading: it is moved aside as before.
  testing::LogCapture log;
  write_text(path, "[{broken");
  EXPECT_EQ(held_ids(), Ids{});
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove(path);
  EXPECT_EQ(held_ids(), Ids{});
}

// Another writer (a hand edit, an outside tool) changes the file while a hold has it: the hold's save must not
// overwrite that version. Its own saves, and a second save under the same hold, still go through.
TEST(DeckHold, ASaveNeverOverwritesWhatAnotherWriterWroteMeanwhile) {
  struct Case {
    const char* name;
    bool file_at_hold;                             // the deck file exists when the hold reads it
    std::function<void(const std::filesystem::path&)> meanwhile;  // what the other writer does
    bool saved;
  };
  const Case cases[] = {
      {"nothing changes", true, [](const auto&) {}, true},
      {"an edit in place", true,
       [](const auto& p) { write_text(p, R"([{"id":"hand","source":"kg","source_ref":"x","title":"t"}])"); }, false},
      {"a replacement", true, [](const auto& p) { ASSERT_TRUE(write_deck(p, {card("other")})); }, false},
      {"a removal", true, [](const auto& p) { std::filesystem::remove(p); }, false},
      {"a file where there was none", false, [](const auto& p) { ASSERT_TRUE(write_deck(p, {card("other")})); }, false},
      {"still no file", false, [](const auto&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Deck deck(DeckOptions{std::make_shared<FixedClock>(), env_table({}), dir.path(), {}});
    const auto path = dir.path() / "cards.json";
    if (c.file_at_hold) {
      ASSERT_TRUE(write_deck(path, {card("a")}));
    }
    testing::run_coro([&]() -> boost::asio::awaitable<void> {
      auto held = co_await deck.hold();
      Deck::Hold& hold = *held;
      c.meanwhile(path);
      const std::string theirs = read_whole_file(path).value_or("(none)");
      hold.cards.push_back(card("mine"));
      auto saved = co_await hold.save();
      EXPECT_EQ(bool(saved), c.saved);
      if (!c.saved) {
        EXPECT_EQ(saved.error().kind, ErrorKind::conflict);
        EXPECT_EQ(read_whole_file(path).value_or("(none)"), theirs);
        co_return;
      }
      // The same hold saves again after its own write.
      hold.cards.push_back(card("again"));
      EXPECT_TRUE(co_await hold.save());
    }());
    if (c.saved) {
      std::vector<std::string> ids;
      const auto loaded = testing::run_coro(deck.load_cards());
      for (const Card& k : *loaded) ids.push_back(k.id);
      EXPECT_EQ(ids.back(), "again");
    }
  }
}

// A stored file's numbers stay as they were across a load and a save of something else: one beyond a 32-bit float
// (refused at upload, but a hand edit or an older hub may have stored it) and one a 32-bit float would round.
TEST(DeckHold, AStoredFilesNumbersSurviveAnUnrelatedSave) {
  testing::TempDir dir;
  Deck deck(DeckOptions{std::make_shared<FixedClock>(), env_table({}), dir.path(), {}});
  const auto path = dir.path() / "cards.json";
  write_text(path, R"([{"id":"kept","source":"kg","source_ref":"a1","title":"t","options":[)"
                   R"({"label":"a","kind":"reply","fit":0.123456789,"confidence":8.9e38},)"
                   R"({"label":"b","kind":"reply","fit":-3.5e38,"confidence":1e-300}]},)"
                   R"({"id":"other","source":"kg","source_ref":"a2","title":"old"}])");
  const std::string numbers[] = {R"("fit": 0.123456789,)", R"("confidence": 8.9e38)", R"("fit": -3.5e38,)",
                                 R"("confidence": 1e-300)"};
  for (int save = 0; save < 2; ++save) {
    testing::run_coro([&]() -> boost::asio::awaitable<void> {
      auto held = co_await deck.hold();
      EXPECT_TRUE(held);
      if (!held) co_return;
      EXPECT_EQ(held->cards.at(0).options.at(0).confidence, 8.9e38);
      held->cards.at(1).title = "new " + std::to_string(save);
      EXPECT_TRUE(co_await held->save());
    }());
    const std::string text = read_whole_file(path).value_or("");
    for (const std::string& number : numbers) EXPECT_NE(text.find(number), std::string::npos) << number << "\n" << text;
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
  }
}

TEST(DeckHold, ASaveThatCannotWriteKeepsTheOldFile) {
  testing::TempDir dir;
  const auto blocked = dir.path() / "file-not-folder";
  write_text(blocked, "x");
  Deck deck(DeckOptions{std::make_shared<async::SystemClock>(), env_table({{"TAVREL_CARDS_FILE", (blocked / "cards.json").string()}}), dir.path(), {}});
  testing::LogCapture log;
  auto saved = testing::run_coro([&]() -> boost::asio::awaitable<Result<void>> {
    auto hold = co_await deck.hold();
    hold->cards.push_back(card("c"));
    co_return co_await hold->save();
  }());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::internal);
  // The system's reason is in the answer's text, the path only in the log.
  EXPECT_EQ(saved.error().text, "파일을 저장하지 못했어요 (Not a directory)");
  auto warned = log.matching("cards.json 을 저장하지 못했다");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Not a directory"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(blocked.string()), std::string::npos) << warned[0];
  EXPECT_EQ(read_whole_file(blocked), "x");
  EXPECT_GT(deck.now_ms(), 1'700'000'000'000);

  // The learning file's write says why too.
  EXPECT_EQ(write_learning(blocked / "card_prefs.json", CardLearning{{}, 1}).error().text,
            "파일을 저장하지 못했어요 (Not a directory)");
  auto learning_warned = log.matching("card_prefs.json 을 저장하지 못했다");
  ASSERT_EQ(learning_warned.size(), 1u);
  EXPECT_NE(learning_warned[0].find("Not a directory"), std::string::npos) << learning_warned[0];
}

// What is at the deck path but cannot be read as a regular file (a folder, a FIFO, a file the hub may not read) is
// neither moved aside nor waited on: the hold fails at once with the problem named, and a WARN.
TEST(DeckHold, WhatCannotBeReadAsAFileIsReportedAndLeftInPlace) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
    std::string text;
  };
  std::vector<Case> cases = {
      {"a folder",
       [](const auto& dir) {
         std::filesystem::create_directory(dir / "cards.json");
         return dir / "cards.json";
       },
       "카드 파일 자리에 보통 파일이 아닌 것이 있어요 (폴더)"},
      {"a FIFO",
       [](const auto& dir) {
         EXPECT_EQ(::mkfifo((dir / "cards.json").c_str(), 0600), 0);
         return dir / "cards.json";
       },
       "카드 파일 자리에 보통 파일이 아닌 것이 있어요 (FIFO)"},
      // A file whose read fails (the process's own memory reads from address 0, which is not mapped).
      {"a file that cannot be read", [](const auto&) { return std::filesystem::path("/proc/self/mem"); },
       "카드 파일을 읽지 못했어요 (Input/output error)"},
  };
  if (::geteuid() != 0) {
    cases.push_back({"a file without read access",
                     [](const auto& dir) {
                       write_text(dir / "cards.json", "[]");
                       std::filesystem::permissions(dir / "cards.json", std::filesystem::perms::none);
                       return dir / "cards.json";
                     },
                     "카드 파일을 읽지 못했어요 (Permission denied)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = c.make(dir.path());
    Deck deck(DeckOptions{std::make_shared<FixedClock>(), env_table({{"TAVREL_CARDS_FILE", path.string()}}), dir.path(), {}});
    testing::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    auto held = testing::run_coro([&]() -> boost::asio::awaitable<Result<std::string>> {
      auto hold = co_await deck.hold();
      if (!hold) co_return fail(hold.error());
      co_return std::string("held");
    }());
    auto listed = testing::run_coro(deck.load_cards());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().text, c.text);
    EXPECT_EQ(held.error().kind, ErrorKind::internal);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, c.text);
    EXPECT_GE(log.count("cards.json 을 읽을 수 없다 — 옮기지 않았다"), 1u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path();
    }
    // The learning file beside it is read the same way: a FIFO there counts as no table, and is left.
    if (std::string_view(c.name) == "a FIFO") {
      ASSERT_EQ(::mkfifo((dir.path() / "card_prefs.json").c_str(), 0600), 0);
      EXPECT_EQ(testing::run_coro(deck.load_learning()), CardLearning{});
      EXPECT_TRUE(read_learning(dir.path() / "card_prefs.json").unusable);
    }
  }
}

// A holder cancelled while its save writes (an HTTP/2 reset, a stop) keeps the deck lock until the write has ended:
// the holder waiting behind it starts only then, and the file is whole.
TEST(DeckHold, AHolderCancelledMidWriteLetsTheNextInOnlyOnceTheFileIsWhole) {
  testing::TempDir dir;
  const auto path = dir.path() / "cards.json";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> pauses{0};
  testing::SlowWrites slow(path);
  DeckOptions options{std::make_shared<FixedClock>(), env_table({}), dir.path(), {}};
  options.write_pause = slow.pause();
  Deck deck(std::move(options));
  ASSERT_TRUE(write_deck(path, {card("a")}));
  const auto held = slow.hold(pauses, released);

  async::Runtime rt(2);
  rt.start();
  std::vector<Card> mine;
  for (int i = 0; i < 200; ++i) mine.push_back(card("mine-" + std::to_string(i), std::string(300, 'x')));
  async::Task first = async::Task::spawn(rt.executor(), [&]() -> boost::asio::awaitable<void> {
    auto hold = co_await deck.hold();
    hold->cards = mine;
    (void)co_await hold->save();
  });
  while (pauses.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> second_holds{false};
  std::vector<std::string> second_saw;
  async::Task second = async::Task::spawn(rt.executor(), [&]() -> boost::asio::awaitable<void> {
    auto hold = co_await deck.hold();
    second_holds = true;
    for (const Card& c : hold->cards) second_saw.push_back(c.id);
    hold->cards.push_back(card("second"));
    EXPECT_TRUE(co_await hold->save());
  });
  first.abort();
  EXPECT_FALSE(first.wait_finished(std::chrono::milliseconds(50)));
  EXPECT_FALSE(second_holds) << "the next holder came in while the write still ran";
  release.set_value();
  ASSERT_TRUE(first.wait_finished(std::chrono::seconds(5)));
  ASSERT_TRUE(second.wait_finished(std::chrono::seconds(5)));
  EXPECT_EQ(first.end(), async::TaskEnd::aborted);
  EXPECT_EQ(second.end(), async::TaskEnd::completed);
  ASSERT_EQ(second_saw.size(), mine.size());
  EXPECT_EQ(second_saw.front(), "mine-0");
  DeckRead back = read_deck(path);
  EXPECT_FALSE(back.error);
  ASSERT_EQ(back.cards.size(), mine.size() + 1);
  EXPECT_EQ(back.cards.back().id, "second");
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace tavrel::adapters::cards
