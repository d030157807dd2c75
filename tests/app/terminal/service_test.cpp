#include "app/terminal/service.hpp"

#include <gtest/gtest.h>

#include "app/terminal/fake_pty.hpp"
#include "app/terminal/open.hpp"
#include "app/terminal/tickets.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"

namespace tavrel::app::terminal {
namespace {

using testing::eventually;
using testing::FakePty;
using testing::KillLog;
using testing::SetClock;
using testing::run_coro;

constexpr std::int64_t kStart = 1'700'000'000'000;

struct Harness {
  explicit Harness(TermConfig config = {}) {
    launcher = [this](TermKind, const std::optional<std::string>& cwd, std::uint16_t cols,
                      std::uint16_t rows) -> std::expected<LaunchPlan, LaunchError> {
      if (cwd && *cwd == "bad") return std::unexpected(LaunchError::bad_cwd);
      LaunchPlan plan;
      plan.program = "/bin/sh";
      plan.cwd = cwd.value_or("/home/owner");
      plan.cols = cols;
      plan.rows = rows;
      return plan;
    };
    service = TerminalService::create(
        pty, launcher,
        // The service may end on a thread of its own after the harness has gone: the killer holds what it uses.
        [log = kill_log, ends = ends_programs, pty = pty](std::uint32_t pid, std::shared_ptr<PtyControl>) {
          {
            std::lock_guard lock(log->mu);
            log->pids.push_back(pid);
          }
          if (*ends) pty->kill(pid);
        },
        clock, config);
  }
  ~Harness() {
    service.reset();
    pty->end_all();
  }

  TermSessionView open(std::optional<std::string> title = std::nullopt, std::uint16_t cols = 80,
                       std::uint16_t rows = 24) {
    auto v = service->open(TermKind::shell, std::nullopt, cols, rows, std::move(title));
    EXPECT_TRUE(v.has_value());
    return v.value_or(TermSessionView{});
  }
  TermSessionView view(const std::string& id) {
    for (auto& v : service->list()) {
      if (v.id == id) return v;
    }
    ADD_FAILURE() << "no session " << id;
    return {};
  }
  // Emits output and waits until the session has taken all of it.
  void emit(std::size_t program, const std::string& id, std::string chunk) {
    const std::uint64_t before = view(id).bytes;
    const std::size_t n = chunk.size();
    pty->program(program)->emit(std::move(chunk));
    ASSERT_TRUE(eventually([&] { return view(id).bytes == before + n; }));
  }
  std::vector<std::string> changes_since(async::BroadcastReceiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto item = rx.try_recv()) {
      if (!item->is_value()) break;
      out.push_back(*item->value);
    }
    return out;
  }

  std::shared_ptr<FakePty> pty = std::make_shared<FakePty>();
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>(kStart);
  std::shared_ptr<KillLog> kill_log = std::make_shared<KillLog>();
  KillLog& kills = *kill_log;
  std::shared_ptr<std::atomic<bool>> ends_programs = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool>& kills_end_programs = *ends_programs;  // false: the killer only records (a process it cannot reach)
  Launcher launcher;
  std::shared_ptr<TerminalService> service;
};

std::vector<TermEvent> drain(Feed& feed) {
  std::vector<TermEvent> out;
  while (auto e = feed.try_receive()) out.push_back(std::move(*e));
  return out;
}

TEST(TerminalOpen, LiveLimitCountsOnlyLiveSessions) {
  TermConfig config;
  config.max_live = 2;
  Harness h(config);
  auto a = h.open();
  auto b = h.open();
  auto third = h.service->open(TermKind::shell, std::nullopt, 80, 24, std::nullopt);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, OpenErrorKind::too_many);
  // Exited sessions do not count.
  h.pty->program(0)->end(0);
  h.pty->program(1)->end(3);
  ASSERT_TRUE(eventually([&] { return h.view(b.id).state == TermState::exited; }));
  ASSERT_TRUE(eventually([&] { return h.view(a.id).state == TermState::exited; }));
  EXPECT_EQ(h.view(b.id).exit_code, 3);
  EXPECT_TRUE(h.service->open(TermKind::shell, std::nullopt, 80, 24, std::nullopt));
}

TEST(TerminalOpen, RateWindowRecordsAcceptedAndFailedLaunchesOnly) {
  TermConfig config;
  config.opens_per_minute = 3;
  config.max_live = 2;
  Harness h(config);
  h.open();
  h.open();
  // Refused for the live limit: not recorded.
  EXPECT_EQ(h.service->open(TermKind::shell, std::nullopt, 80, 24, std::nullopt).error().kind, OpenErrorKind::too_many);
  h.clock->advance(10);
  // A failed launch counts: the third accepted open of the window.
  h.service->close_all();
  auto bad = h.service->open(TermKind::shell, std::string("bad"), 80, 24, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, OpenErrorKind::launch);
  EXPECT_EQ(bad.error().launch, LaunchError::bad_cwd);
  EXPECT_EQ(h.service->open(TermKind::shell, std::nullopt, 80, 24, std::nullopt).error().kind, OpenErrorKind::too_soon);
  // Exactly 60 s after the oldest one, its slot is free again.
  h.clock->set(kStart + kOpenRateWindowMs);
  EXPECT_TRUE(h.service->open(TermKind::shell, std::nullopt, 80, 24, std::nullopt));
  EXPECT_TRUE(h.service->open(TermKind::shell, std::nullopt, 80, 24, std::nullopt));
  EXPECT_EQ(h.service->open(TermKind::shell, std::nullopt, 80, 24, std::nullopt).error().kind, OpenErrorKind::too_soon);
}

TEST(TerminalOpen, SpawnFailureLeavesNoSession) {
  Harness h;
  auto rx = h.service->subscribe();
  h.pty->fail = true;
  auto r = h.service->open(TermKind::shell, std::nullopt, 80, 24, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, OpenErrorKind::spawn);
  EXPECT_EQ(r.error().text, "exec: No such file or directory");
  EXPECT_TRUE(h.service->list().empty());
  EXPECT_TRUE(h.changes_since(rx).empty());
}

TEST(TerminalOpen, OnThePoolOpensAndLogsOnlyWhatOpened) {
  Harness h;
  testing::LogCapture logs("info");
  auto opened = run_coro(open_session(h.service, OpenRequest{TermKind::claude, std::nullopt, 100, 30, "빌드"}));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->title, "빌드");
  EXPECT_EQ(opened->cols, 100);
  EXPECT_EQ(h.service->list().size(), 1u);
  auto bad = run_coro(open_session(h.service, OpenRequest{TermKind::shell, std::string("bad"), 80, 24, {}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, OpenErrorKind::launch);
  auto lines = logs.matching("터미널: 열림");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("id=\"" + opened->id + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("kind=\"claude\""), std::string::npos) << lines[0];
}

TEST(TerminalClose, LogsOnlyTheClosesAskedForThatAreDone) {
  Harness h;
  auto asked = h.open();
  auto left = h.open();
  testing::LogCapture logs("info");
  struct Case {
    std::string what;
    std::string id;
    bool done;
  };
  const std::vector<Case> cases{
      {"a live session", asked.id, true},
      {"the same one again, just closed", asked.id, true},
      {"an id never opened", "no-such", false},
  };
  for (const auto& c : cases) EXPECT_EQ(close_session(*h.service, c.id).has_value(), c.done) << c.what;
  // The sweep's close of a stale session is no close a client asked for.
  h.clock->set(kStart + static_cast<std::int64_t>(TermConfig{}.detached_keep_ms));
  ASSERT_EQ(h.service->sweep(), 1u);
  EXPECT_EQ(h.service->lookup(left.id).error(), TermError::closed);

  auto lines = logs.matching("터미널: 닫힘");
  ASSERT_EQ(lines.size(), 2u);
  const std::string expected = " INFO tavrel_server::app::terminal: 터미널: 닫힘 id=\"" + asked.id + "\"";
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with(expected)) << line;
}

TEST(TerminalTickets, IssuedOnlyForSessionsTheServiceHolds) {
  Harness h;
  TicketBook book;
  auto s = h.open();
  auto ticket = book.issue_for(*h.service, s.id, kStart);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(book.issue_for(*h.service, "no-such", kStart).error().kind, ErrorKind::not_found);
  ASSERT_TRUE(h.service->close(s.id));
  EXPECT_EQ(book.issue_for(*h.service, s.id, kStart).error().kind, ErrorKind::not_found);
  EXPECT_EQ(book.ticket_count(), 1u);  // the refused issues stored none
  EXPECT_TRUE(book.take_ticket(*ticket, s.id, kStart));
}

TEST(TerminalOpen, NewSessionShape) {
  Harness h;
  auto v = h.open(std::nullopt, 100, 30);
  EXPECT_EQ(v.id.size(), 36u);
  EXPECT_EQ(v.id[14], '7');  // UUID version 7
  EXPECT_EQ(v.state, TermState::detached);
  EXPECT_EQ(v.cwd, "/home/owner");
  EXPECT_EQ(v.created_ms, kStart);
  EXPECT_EQ(v.cols, 100);
  EXPECT_EQ(v.rows, 30);
  EXPECT_EQ(v.viewers, 0u);
  EXPECT_FALSE(v.exit_code);
}

TEST(TerminalTitles, OpenKeepsBlanksRenameTrims) {
  Harness h;
  std::string korean;
  for (int i = 0; i < 61; ++i) korean += "가";
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "가";
  struct Case {
    std::optional<std::string> given;
    std::string title;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "터미널"},
      {"   ", "터미널"},
      {"  build  ", "  build  "},
      {korean, sixty},
  };
  for (const auto& c : cases) EXPECT_EQ(h.open(c.given).title, c.title) << c.given.value_or("(none)");

  auto s = h.open("old");
  auto rx = h.service->subscribe();
  EXPECT_EQ(h.service->rename(s.id, "  new  ")->title, "new");
  EXPECT_EQ(h.service->rename(s.id, "   ")->title, "new");
  EXPECT_EQ(h.service->rename(s.id, korean)->title, sixty);
  EXPECT_EQ(h.changes_since(rx), (std::vector<std::string>{"term.renamed", "term.renamed", "term.renamed"}));
  auto claude = h.service->open(TermKind::claude, std::nullopt, 80, 24, std::nullopt);
  EXPECT_EQ(claude->title, "Claude");
}

TEST(TerminalRing, KeepsTheNewestBytesAndCountsEverything) {
  TermConfig config;
  config.ring_bytes = 8;
  Harness h(config);
  auto s = h.open();
  auto viewer = h.service->attach(s.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(viewer);
  h.emit(0, s.id, "abcdef");
  h.emit(0, s.id, "ghij");
  // A chunk longer than the ring leaves only its tail; the viewer gets it whole at its offset.
  h.emit(0, s.id, "0123456789AB");
  EXPECT_EQ(h.view(s.id).bytes, 22u);
  auto events = drain(*viewer->feed);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].offset, 10u);
  EXPECT_EQ(*events[2].bytes, "0123456789AB");
  auto session = *h.service->lookup(s.id);
  struct Case {
    std::uint64_t since;
    TermReplay::Status status;
    std::uint64_t replay_start;
    std::string replay;
  };
  const std::vector<Case> cases = {
      {22, TermReplay::Status::ok, 22, ""},
      {20, TermReplay::Status::ok, 20, "AB"},
      {14, TermReplay::Status::ok, 14, "456789AB"},
      {3, TermReplay::Status::gap, 14, "456789AB"},
      {23, TermReplay::Status::ahead, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = h.service->read_since(*session, c.since);
    EXPECT_EQ(r.status, c.status) << c.since;
    EXPECT_EQ(r.replay, c.replay) << c.since;
    if (c.status != TermReplay::Status::ahead) {
      EXPECT_EQ(r.replay_start, c.replay_start) << c.since;
      EXPECT_EQ(r.ring_start, 14u);
    }
  }
}

TEST(TerminalRing, ThreeMebibytesThroughATwoMebibyteRing) {
  ByteRing ring(2 << 20, 65'536);
  std::string block(65'536, '\0');
  for (std::size_t i = 0; i < (3u << 20) / block.size(); ++i) {
    for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * block.size() + j) % 251);
    ring.append(block);
  }
  ASSERT_EQ(ring.size(), 2u << 20);
  std::string kept = ring.tail(ring.size());
  // The first kept byte is the one at offset 1 MiB.
  for (std::size_t k : {std::size_t{0}, std::size_t{12345}, kept.size() - 1}) {
    EXPECT_EQ(static_cast<unsigned char>(kept[k]), ((1u << 20) + k) % 251) << k;
  }
}

TEST(TerminalAttach, ReplayGapAndExitedSessions) {
  TermConfig config;
  config.ring_bytes = 4;
  Harness h(config);
  auto s = h.open();
  h.emit(0, s.id, "hello");
  auto all = h.service->attach(s.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->gap);
  EXPECT_EQ(all->since, 1u);
  EXPECT_EQ(all->replay, "ello");
  EXPECT_EQ(all->state, TermState::running);
  auto gap = h.service->attach(s.id, 0, std::nullopt);
  EXPECT_TRUE(gap->gap);
  EXPECT_EQ(gap->ring_start, 1u);
  EXPECT_EQ(gap->replay_start, 1u);
  EXPECT_EQ(h.service->attach(s.id, 6, std::nullopt).error(), TermError::ahead);

  h.pty->program(0)->end(9);
  ASSERT_TRUE(eventually([&] { return h.view(s.id).state == TermState::exited; }));
  auto late = h.service->attach(s.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->state, TermState::exited);
  auto events = drain(*late->feed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TermEvent::Kind::exit);
  EXPECT_EQ(events[0].code, 9);
  // Typing into an exited session is refused.
  EXPECT_FALSE(run_coro(h.service->write_input(late->session, late->viewer, "x")));
}

TEST(TerminalViewers, StateFollowsViewersAndDroppedAttachDetaches) {
  Harness h;
  auto s = h.open();
  h.clock->advance(5);
  {
    auto a = h.service->attach(s.id, std::nullopt, std::nullopt);
    auto b = h.service->attach(s.id, std::nullopt, std::nullopt);
    EXPECT_EQ(h.view(s.id).state, TermState::running);
    EXPECT_EQ(h.view(s.id).viewers, 2u);
    // An attach result dropped unused (an upgrade that never completed) leaves the session.
    *a = TermAttach{};
    EXPECT_EQ(h.view(s.id).viewers, 1u);
  }
  auto v = h.view(s.id);
  EXPECT_EQ(v.state, TermState::detached);
  EXPECT_EQ(v.viewers, 0u);
}

TEST(TerminalViewers, SizeVotesFollowTheLeader) {
  Harness h;
  auto s = h.open(std::nullopt, 80, 24);
  auto first = h.service->attach(s.id, std::nullopt, TerminalService::Size{100, 30});
  EXPECT_EQ(first->cols, 100);
  auto second = h.service->attach(s.id, std::nullopt, TerminalService::Size{120, 40});
  EXPECT_EQ(second->cols, 100);  // recorded, not in force
  EXPECT_EQ(h.view(s.id).cols, 100);
  // Typing takes the lead.
  EXPECT_TRUE(run_coro(h.service->write_input(second->session, second->viewer, "ls\n")));
  EXPECT_EQ(h.view(s.id).cols, 120);
  ASSERT_TRUE(eventually([&] { return h.pty->program(0)->typed_now() == "ls\n"; }));
  // A resize leads too.
  h.service->resize(first->session, first->viewer, 90, 20);
  EXPECT_EQ(h.view(s.id).rows, 20);
  auto third = h.service->attach(s.id, std::nullopt, TerminalService::Size{200, 50});
  // The leader goes: the most recently added remaining viewer leads at once.
  h.service->detach(first->session, first->viewer);
  EXPECT_EQ(h.view(s.id).cols, 200);
  auto events = drain(*second->feed);
  std::vector<std::pair<int, int>> sizes;
  for (auto& e : events) {
    if (e.kind == TermEvent::Kind::size) sizes.emplace_back(e.cols, e.rows);
  }
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{120, 40}, {90, 20}, {200, 50}}));
  EXPECT_EQ(h.pty->program(0)->sizes.back(), (std::pair<std::uint16_t, std::uint16_t>{200, 50}));
}

TEST(TerminalViewers, FullFeedCountsLagAndGoneViewerIsRemoved) {
  Harness h;
  auto s = h.open();
  auto slow = h.service->attach(s.id, std::nullopt, std::nullopt);
  auto gone = h.service->attach(s.id, std::nullopt, std::nullopt);
  gone->feed->close();  // the viewer went away without detaching
  EXPECT_EQ(h.view(s.id).viewers, 2u);
  for (std::size_t i = 0; i < kFeedEvents + 3; ++i) h.emit(0, s.id, "x");
  auto v = h.view(s.id);
  EXPECT_EQ(v.lagged, 3u);
  EXPECT_EQ(v.viewers, 1u);
  EXPECT_EQ(slow->feed->size(), kFeedEvents);
}

TEST(TerminalClose, ClosedSessionsAndTheirIds) {
  Harness h;
  auto s = h.open();
  auto viewer = h.service->attach(s.id, std::nullopt, std::nullopt);
  h.emit(0, s.id, "bye");
  auto rx = h.service->subscribe();
  ASSERT_TRUE(h.service->close(s.id));
  EXPECT_EQ(h.kills.taken(), std::vector<std::uint32_t>{4000});
  // The viewer gets what was queued, the closed event, then the end of its feed.
  auto events = drain(*viewer->feed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, TermEvent::Kind::closed);
  EXPECT_TRUE(viewer->feed->is_closed());
  EXPECT_TRUE(h.service->close(s.id));  // again: success, nothing sent
  EXPECT_EQ(h.changes_since(rx), std::vector<std::string>{"term.closed"});
  EXPECT_EQ(h.service->close("no-such").error(), TermError::not_found);
  EXPECT_EQ(h.service->rename(s.id, "x").error(), TermError::closed);
  EXPECT_EQ(h.service->attach(s.id, std::nullopt, std::nullopt).error(), TermError::closed);
  EXPECT_FALSE(run_coro(h.service->write_input(viewer->session, viewer->viewer, "x")));
  // The program's end after the close changes nothing.
  ASSERT_TRUE(eventually([&] { return h.pty->program(0)->drained(); }));
  EXPECT_TRUE(h.changes_since(rx).empty());
  EXPECT_TRUE(h.service->list().empty());
}

TEST(TerminalSweep, ClosesStaleDetachedAndExitedSessionsOnly) {
  Harness h;
  auto detached = h.open();
  auto running = h.open();
  auto exited = h.open();
  auto viewer = h.service->attach(running.id, std::nullopt, std::nullopt);
  h.pty->program(2)->end(0);
  ASSERT_TRUE(eventually([&] { return h.view(exited.id).state == TermState::exited; }));
  TermConfig defaults;
  h.clock->set(kStart + static_cast<std::int64_t>(defaults.exited_keep_ms) - 1);
  EXPECT_EQ(h.service->sweep(), 0u);
  h.clock->set(kStart + static_cast<std::int64_t>(defaults.exited_keep_ms));
  EXPECT_EQ(h.service->sweep(), 1u);
  EXPECT_EQ(h.service->lookup(exited.id).error(), TermError::closed);
  // The exited one too: what its program left attached to the terminal goes with it.
  EXPECT_EQ(h.kills.taken(), std::vector<std::uint32_t>{4002});
  h.clock->set(kStart + static_cast<std::int64_t>(defaults.detached_keep_ms) * 10);
  EXPECT_EQ(h.service->sweep(), 1u);
  EXPECT_EQ(h.service->lookup(detached.id).error(), TermError::closed);
  EXPECT_EQ(h.kills.taken(), (std::vector<std::uint32_t>{4002, 4000}));
  EXPECT_TRUE(h.service->lookup(running.id));
}

// A session whose terminal is still held after its program ended (a `setsid sleep &` keeps the output open), and
// one whose program reads none of its input, each with input waiting: closing them (by hand, by the sweep or by the
// service's end) stops their terminals, so that every thread ends whatever the programs do.
TEST(TerminalClose, EndsThreadsThatWaitOnTheirPrograms) {
  enum class Closer { close, sweep, service_end };
  for (Closer closer : {Closer::close, Closer::sweep, Closer::service_end}) {
    TermConfig config;
    config.stop_wait_ms = 60'000;  // far beyond the check below: a wait that is not ended shows as a slow end
    Harness h(config);
    h.kills_end_programs = false;  // the stop alone must end the threads
    auto held = h.open();
    auto deaf = h.open();
    h.pty->program(0)->exit_holding(0);  // exits, but its output never ends
    ASSERT_TRUE(eventually([&] { return h.view(held.id).state == TermState::exited; }));
    {
      auto p = h.pty->program(1);
      std::lock_guard lock(p->mu);
      p->deaf = true;
    }
    {
      auto viewer = h.service->attach(deaf.id, std::nullopt, std::nullopt);
      ASSERT_TRUE(run_coro(h.service->write_input(viewer->session, viewer->viewer, "paste")));
    }
    // Its program ends too, still holding the terminal: only the reader and the (blocked) writer are left.
    h.pty->program(1)->exit_holding(137);
    ASSERT_TRUE(eventually([&] { return h.view(deaf.id).state == TermState::exited; }));
    const auto started = std::chrono::steady_clock::now();
    switch (closer) {
      case Closer::close:
        ASSERT_TRUE(h.service->close(held.id));
        ASSERT_TRUE(h.service->close(deaf.id));
        break;
      case Closer::sweep:
        h.clock->set(kStart + static_cast<std::int64_t>(config.detached_keep_ms) * 10);
        EXPECT_EQ(h.service->sweep(), 2u);
        break;
      case Closer::service_end: break;
    }
    h.service.reset();  // waits for the threads of both sessions
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(h.pty->program(1)->typed_now(), "");  // the program never took the paste
    EXPECT_EQ(h.kills.taken(), (std::vector<std::uint32_t>{4000, 4001}));
  }
}

TEST(TerminalChanges, EveryChangeIsAnnounced) {
  Harness h;
  auto rx = h.service->subscribe();
  auto s = h.open();
  h.pty->program(0)->end(1);
  ASSERT_TRUE(eventually([&] { return h.view(s.id).state == TermState::exited; }));
  ASSERT_TRUE(h.service->close(s.id));
  EXPECT_EQ(h.changes_since(rx), (std::vector<std::string>{"term.opened", "term.exited", "term.closed"}));
}

}  // namespace
}  // namespace tavrel::app::terminal
