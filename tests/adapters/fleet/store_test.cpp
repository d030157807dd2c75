#include "adapters/fleet/state_file.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "support/async/async_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::fleet {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(FleetStateStore, MissingDamagedAndUnreadableFiles) {
  TempDir dir;
  JsonFleetState store(dir / "data" / "fleet-state.json");
  // Missing: empty, nothing created; the first save makes the folder.
  ASSERT_EQ(store.load().value(), domain::fleet::FleetState{});
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  ASSERT_TRUE(store.save(domain::fleet::FleetState{}));
  EXPECT_EQ(read_file(store.path()), domain::fleet::write_state({}));

  // Text that does not parse is set aside (replacing an earlier one) and logged; the hub starts empty.
  for (const char* damaged : {"{\"fabric\":{},\"fabric\":{}}", "not json"}) {
    write_file(store.path(), damaged);
    testing::LogCapture log;
    EXPECT_EQ(store.load().value(), domain::fleet::FleetState{});
    EXPECT_FALSE(std::filesystem::exists(store.path()));
    EXPECT_EQ(read_file(dir / "data" / "fleet-state.json.bad"), damaged);
    EXPECT_TRUE(log.count("fleet 상태 파일이 깨져 비운 채로 뜬다") > 0);
  }

  // A file that is there but cannot be read stops the start instead of being replaced unseen.
  std::filesystem::create_directory(store.path());
  auto unreadable = store.load();
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().text.find("fleet-state.json"), std::string::npos);
  EXPECT_FALSE(FleetHub::open(std::make_shared<JsonFleetState>(store.path())));
  write_file(dir / "latin1.json", "{\"labels\":{\"a\":{\"name\":\"\xe9\"}}}");
  EXPECT_FALSE(JsonFleetState(dir / "latin1.json").load());
}

// A hold that did not reach the state file would silently vanish at the next start: a failed save is logged and
// puts the held list back, on the state and on the live record.
TEST(FleetStateStore, FailedSaveIsLoggedAndUndoesTheHold) {
  TempDir dir;
  auto store = std::make_shared<JsonFleetState>(dir / "fleet-state.json");
  FleetHub hub(store, {});
  {
    auto state = hub.lock_state();
    state->fleet.labels["mac"] = {{"name", "맥"}};
    state->fleet.held["pi"] = {"cordon"};
    state->nodes["pi"].held = {"cordon"};
  }
  ASSERT_TRUE(testing::run_coro(hub.set_taint("mac", "drain", true)));
  std::filesystem::create_directory(dir / "fleet-state.json.tmp");  // the save cannot write its temporary file
  testing::LogCapture log;
  struct Case {
    const char* node;
    const char* taint;
    bool on;
  };
  for (const Case& c : {Case{"mac", "cordon", true}, Case{"mac", "drain", false}, Case{"pi", "cordon", false},
                        Case{"pi", "drain", true}}) {
    const auto before = hub.lock_state()->fleet;
    const auto live_before = hub.lock_state()->nodes["pi"].held;
    auto held = testing::run_coro(hub.set_taint(c.node, c.taint, c.on));
    ASSERT_FALSE(held) << c.node << " " << c.taint;
    EXPECT_EQ(held.error(), FleetHub::TaintRefusal::not_saved);
    EXPECT_EQ(hub.lock_state()->fleet, before) << c.node << " " << c.taint;
    EXPECT_EQ(hub.lock_state()->nodes["pi"].held, live_before);
  }
  EXPECT_TRUE(log.count("fleet: 상태를 적지 못함") > 0);
  EXPECT_EQ(testing::run_coro(hub.set_taint("ghost", "cordon", true)).error(), FleetHub::TaintRefusal::unknown_node);
  std::filesystem::remove(dir / "fleet-state.json.tmp");
  ASSERT_TRUE(testing::run_coro(hub.set_taint("mac", "cordon", true)));
  EXPECT_EQ(JsonFleetState(dir / "fleet-state.json").load()->held.at("mac"),
            (std::vector<std::string>{"drain", "cordon"}));

  FleetHub memory_only(nullptr, {});
  FleetHub::StateChange change;
  change.change = [](HubState& state) {
    state.fleet.held["mac"] = {"cordon"};
    return true;
  };
  EXPECT_EQ(testing::run_coro(memory_only.change_state(std::move(change))).saved, FleetHub::Saved::saved);
}

TEST(FleetAuditLog, RotatesOnlyAboveFiveMebibytes) {
  TempDir dir;
  auto clock = std::make_shared<async::ManualClock>(1'000);
  AuditLog log(dir / "fleet-audit.jsonl", clock);
  for (std::uintmax_t size : {AuditLog::kRotateAbove, AuditLog::kRotateAbove + 1}) {
    write_file(log.path(), std::string(size - 1, 'x') + "\n");  // whole lines: nothing to close first
    write_file(log.rotated_path(), "old generation\n");
    log.append_denial("1.2.3.4", "터널로 온 조작");
    const std::string line = R"({"node":"-","ok":false,"status":"denied","ts":1000,"verb":"denied","what":{"ip":"1.2.3.4","why":"터널로 온 조작"}})" "\n";
    if (size == AuditLog::kRotateAbove) {
      EXPECT_EQ(std::filesystem::file_size(log.path()), size + line.size());
      EXPECT_EQ(read_file(log.rotated_path()), "old generation\n");
    } else {
      EXPECT_EQ(read_file(log.path()), line);
      EXPECT_EQ(std::filesystem::file_size(log.rotated_path()), size);
    }
  }
}

// Denials beyond an address's first few in a minute become one count line once the minute is over; addresses past
// the table's bound share the "*" count; what finds no room in a generation is counted in the next one.
TEST(FleetAuditLog, DenialsAreFoldedPerAddressAndMinuteWithinTheirRoom) {
  TempDir dir;
  auto clock = std::make_shared<async::ManualClock>(1'000);
  AuditLog log(dir / "fleet-audit.jsonl", clock, DenialBounds{2, 2, 800});
  auto lines = [&] {
    std::vector<std::string> out;
    std::string text = read_file(log.path());
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      auto v = json::parse(std::string_view(text).substr(at, end - at));
      out.push_back(json::write(v->get("what")));
      at = end + 1;
    }
    return out;
  };
  std::vector<bool> written;
  for (const char* ip : {"a", "a", "a", "b", "a", "c", "d", "e"}) written.push_back(log.append_denial(ip, "열쇠 없음"));
  EXPECT_EQ(written, (std::vector<bool>{true, true, false, true, false, true, true, false}));
  EXPECT_EQ(log.folded_unwritten(), 3u);
  clock->advance(AuditLog::kDenialWindowMs - 1);
  log.append(json::Value::object({{"verb", "grant"}}));
  EXPECT_EQ(lines().size(), 6u);  // the minute is not over yet
  clock->advance(1);
  log.append(json::Value::object({{"verb", "revoke"}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{R"({"ip":"a","why":"열쇠 없음"})", R"({"ip":"a","why":"열쇠 없음"})",
                                               R"({"ip":"b","why":"열쇠 없음"})", R"({"ip":"c","why":"열쇠 없음"})",
                                               R"({"ip":"d","why":"열쇠 없음"})", "null",
                                               R"({"folded":1,"ip":"*","why":"열쇠 없음"})",
                                               R"({"folded":2,"ip":"a","why":"열쇠 없음"})", "null"}));
  EXPECT_EQ(log.folded_unwritten(), 0u);

  // The generation's 800 bytes of denials are spent: the rest are counted, and written in the next generation.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(log.append_denial("e", "열쇠 없음"));
  clock->advance(AuditLog::kDenialWindowMs);
  log.append(json::Value::object({{"verb", "label"}}));
  EXPECT_EQ(lines().back(), "null");
  EXPECT_EQ(log.folded_unwritten(), 10u);
  write_file(log.path(), std::string(AuditLog::kRotateAbove + 1, 'x'));
  log.append(json::Value::object({{"verb", "desired"}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{R"({"folded":10,"ip":"*","why":"열쇠 없음"})", "null"}));
  EXPECT_EQ(log.folded_unwritten(), 0u);
}

TEST(FleetAuditLog, ConcurrentAppendsAtTheThresholdRotateOnce) {
  TempDir dir;
  AuditLog log(dir / "fleet-audit.jsonl", std::make_shared<async::ManualClock>(7));
  write_file(log.path(), std::string(AuditLog::kRotateAbove + 1, 'x'));
  std::thread a([&] { log.append(json::Value::object({{"n", 1}})); });
  std::thread b([&] { log.append(json::Value::object({{"n", 2}})); });
  a.join();
  b.join();
  EXPECT_EQ(std::filesystem::file_size(log.rotated_path()), AuditLog::kRotateAbove + 1);
  const std::string now = read_file(log.path());
  EXPECT_TRUE(now == "{\"n\":1}\n{\"n\":2}\n" || now == "{\"n\":2}\n{\"n\":1}\n") << now;
}

}  // namespace
}  // namespace tavrel::adapters::fleet
