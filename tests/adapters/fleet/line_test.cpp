#include "adapters/fleet/line.hpp"

#include <gtest/gtest.h>

#include "adapters/fleet/delivery.hpp"
#include "adapters/http/body_budget.hpp"
#include "support/log_capture.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/task.hpp"
#include "support/run_coro.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::adapters::fleet {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;

struct LineFixture : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>(kStart);
  std::shared_ptr<FleetHub> hub = std::make_shared<FleetHub>(nullptr, domain::fleet::FleetState{});
  async::BroadcastReceiver<std::string> events = hub->subscribe();

  Registered attach(std::string_view hello, const std::optional<std::string>& fixed = std::nullopt) {
    auto admitted = testing::run_coro(admit(*hub, *clock, fixed, std::string(hello)));
    EXPECT_TRUE(std::holds_alternative<Registered>(admitted)) << hello;
    return std::holds_alternative<Registered>(admitted) ? std::get<Registered>(admitted) : Registered{};
  }
  std::string refusal(std::string_view hello, const std::optional<std::string>& fixed = std::nullopt) {
    auto admitted = testing::run_coro(admit(*hub, *clock, fixed, std::string(hello)));
    if (auto* r = std::get_if<Refused>(&admitted)) return r->frame;
    return "(registered)";
  }
  // The events published since the last call, as texts.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto item = events.try_recv()) {
      if (item->is_value()) out.push_back(*item->value);
    }
    return out;
  }
  domain::fleet::LiveNode record(const std::string& name) { return hub->lock_state()->nodes.at(name); }
};

TEST(FleetFlapGuard, SixthCloseAttemptIsRefusedAndLoggedOncePerMinute) {
  FlapRecord r;
  std::int64_t t = kStart;
  const std::int64_t beat = kStart;
  std::vector<FlapVerdict> got;
  for (int i = 0; i < 6; ++i) got.push_back(flap_guard(r, t += 1'000, beat));
  got.push_back(flap_guard(r, t += 5'000, beat));
  EXPECT_EQ(got, (std::vector<FlapVerdict>{FlapVerdict::accept, FlapVerdict::accept, FlapVerdict::accept,
                                           FlapVerdict::accept, FlapVerdict::accept, FlapVerdict::refuse_warn,
                                           FlapVerdict::refuse}));
  EXPECT_EQ(flap_guard(r, t + 10'001, beat), FlapVerdict::accept);  // a new run
  FlapRecord busy{kStart, 0, 9};
  EXPECT_EQ(flap_guard(busy, kStart + 40'000, kStart + 10'000), FlapVerdict::accept);  // old line stopped beating
}

TEST_F(LineFixture, AdmissionRefusals) {
  testing::LogCapture log;
  struct Case {
    std::string hello;
    std::optional<std::string> fixed;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {R"({"node":"a"})", std::nullopt, R"({"error":"첫 말은 hello"})"},
      {R"({"node":"a","os":"x"} {})", std::nullopt, R"({"error":"첫 말은 hello"})"},
      {R"({"node":"a.b","os":"x"})", std::nullopt, R"({"error":"노드 이름은 영문, 숫자, -, _ 로 64자까지입니다"})"},
      {R"({"node":"","os":"x"})", std::nullopt, R"({"error":"노드 이름은 영문, 숫자, -, _ 로 64자까지입니다"})"},
      {R"({"node":")" + std::string(65, 'n') + R"(","os":"x"})", std::nullopt,
       R"({"error":"노드 이름은 영문, 숫자, -, _ 로 64자까지입니다"})"},
      {R"({"node":"맥","os":"x"})", std::nullopt, R"({"error":"노드 이름은 영문, 숫자, -, _ 로 64자까지입니다"})"},
      {R"({"node":"other","os":"x"})", "pi", R"({"error":"이 열쇠는 pi 전용입니다"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.hello, c.fixed), c.frame) << c.hello;
  EXPECT_EQ(log.count("fleet: 이름 꼴이 틀림"), 4u);
  EXPECT_EQ(log.count("fleet: 남의 이름으로 붙으려 함"), 1u);
  attach(R"({"node":")" + std::string(64, 'n') + R"(","os":"x"})");
  attach(R"({"node":"pi","os":"x"})", "pi");
}

// A Hello with a field of the wrong kind is told which field and what it must be, in either form.
TEST_F(LineFixture, HelloFieldOfTheWrongKindIsNamed) {
  struct Case {
    std::string hello;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"node":7,"os":"x"})", "hello 의 node 꼴이 틀립니다(텍스트여야 합니다)"},
      {R"({"node":"a","os":null})", "hello 의 os 꼴이 틀립니다(텍스트여야 합니다)"},
      {R"({"node":"a","os":"x","caps":{"screen":true}})", "hello 의 caps 꼴이 틀립니다(텍스트 배열이어야 합니다)"},
      {R"({"node":"a","os":"x","taints":"busy"})", "hello 의 taints 꼴이 틀립니다(텍스트 배열이어야 합니다)"},
      {R"({"node":"a","os":"x","clusters":["sys",3]})", "hello 의 clusters 꼴이 틀립니다(텍스트 배열이어야 합니다)"},
      {R"({"node":"a","os":"x","endpoints":{}})", "hello 의 endpoints 꼴이 틀립니다(EndpointInfo 배열이어야 합니다)"},
      {R"({"node":"a","os":"x","endpoints":[{"id":1},"cam"]})",
       "hello 의 endpoints[1] 꼴이 틀립니다(EndpointInfo 객체(또는 배열)여야 합니다)"},
      {R"({"node":"a","os":"x","endpoints":[{"id":"text"}]})",
       "hello 의 endpoints[0].id 꼴이 틀립니다(0부터 4294967295까지의 정수여야 합니다)"},
      {R"({"node":"a","os":"x","endpoints":[{"id":4294967296}]})",
       "hello 의 endpoints[0].id 꼴이 틀립니다(0부터 4294967295까지의 정수여야 합니다)"},
      {R"({"node":"a","os":"x","endpoints":[{"id":1,"labels":{"k":1}}]})",
       "hello 의 endpoints[0].labels 꼴이 틀립니다(값이 텍스트인 객체여야 합니다)"},
      {R"({"node":"a","os":"x","endpoints":[[2,"cam",[5]]]})",
       "hello 의 endpoints[0].clusters 꼴이 틀립니다(텍스트 배열이어야 합니다)"},
      {R"(["a","x",7])", "hello 의 caps 꼴이 틀립니다(텍스트 배열이어야 합니다)"},
      // An endpoint without its id is told so, in either form, and the first such endpoint is the one named.
      {R"({"node":"e12","os":"linux","endpoints":[{"type":"camera"}]})",
       "hello 의 endpoints[0].id 가 없습니다(0부터 4294967295까지의 정수여야 합니다)"},
      {R"({"node":"a","os":"x","endpoints":[{"id":1},{"id":2},{"type":"cam"},{}]})",
       "hello 의 endpoints[2].id 가 없습니다(0부터 4294967295까지의 정수여야 합니다)"},
      {R"(["a","x",[],[],[],[[]]])", "hello 의 endpoints[0].id 가 없습니다(0부터 4294967295까지의 정수여야 합니다)"},
      // Not a question of one field: still no Hello (without its node or os a frame is none).
      {R"({"node":"a","endpoints":[{"id":1}]})", "첫 말은 hello"},
      {R"({"node":"a","node":"b","os":"x"})", "첫 말은 hello"},
      {R"("hello")", "첫 말은 hello"},
      {R"({"node":"a","os":"x","caps":[]} [)", "첫 말은 hello"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.hello, std::nullopt), json::write(json::Value::object({{"error", c.error}}))) << c.hello;
  EXPECT_TRUE(hub->lock_state()->nodes.empty());
}

TEST_F(LineFixture, RegistrationSeedsLabelsAndAnnouncesTheNode) {
  {
    auto s = hub->lock_state();
    s->fleet.held["ipad"] = {"cordon"};
    s->fleet.removed = {"ipad"};
    s->down_since["ipad"] = kStart - 5;
  }
  Registered line = attach(R"({"node":"ipad","os":"iPadOS","caps":["screen"]})");
  EXPECT_EQ(published(), std::vector<std::string>{R"({"caps":["screen"],"node":"ipad","os":"ipados","type":"up"})"});
  auto s = hub->lock_state();
  const auto& node = s->nodes.at("ipad");
  EXPECT_EQ(node.held, std::vector<std::string>{"cordon"});
  EXPECT_EQ(node.labels.at("name"), "아이패드");
  EXPECT_EQ(s->fleet.labels.at("ipad").at("order"), "60");
  EXPECT_TRUE(s->fleet.removed.empty());
  EXPECT_FALSE(s->down_since.contains("ipad"));
  EXPECT_EQ(s->lines.at("ipad").generation, line.generation);
}

TEST_F(LineFixture, FramesUpdateTheRecord) {
  Registered line = attach(R"({"node":"pi","os":"linux","endpoints":[{"id":3,"type":"cam"}]})");
  published();
  clock->advance(5'000);
  ASSERT_TRUE(handle_frame(*hub, *clock, line, R"({"m":"beat","taints":["busy",7,"busy"]})"));
  EXPECT_EQ(record("pi").beat_ms, kStart + 5'000);
  EXPECT_EQ(record("pi").taints, (std::vector<std::string>{"busy", "busy"}));
  handle_frame(*hub, *clock, line, R"({"m":"beat","taints":"none"})");
  EXPECT_EQ(record("pi").taints, (std::vector<std::string>{"busy", "busy"}));

  struct AttrCase {
    const char* frame;
    const char* event;
  };
  for (const AttrCase& c : std::vector<AttrCase>{
           {R"({"m":"attr","endpoint":7,"attrs":{"on":true}})", R"({"attrs":{"on":true},"endpoint":7,"node":"pi","type":"attr"})"},
           {R"({"m":"attr","endpoint":4294967296,"attrs":{"v":1}})", R"({"attrs":{"v":1},"node":"pi","type":"attr"})"},
           {R"({"m":"attr","endpoint":-1,"attrs":{"w":2}})", R"({"attrs":{"w":2},"node":"pi","type":"attr"})"},
       }) {
    handle_frame(*hub, *clock, line, c.frame);
    EXPECT_EQ(published(), std::vector<std::string>{c.event}) << c.frame;
  }
  EXPECT_EQ(record("pi").attrs, (json::Object{{"w", 2}}));
  EXPECT_EQ(record("pi").endpoint(7)->attrs, (json::Object{{"on", true}}));

  // An attr frame without attrs still wakes the reconcile loop for a node with a desired state.
  hub->lock_state()->fleet.desired["pi"] = {{"x", 1}};
  hub->take_reconcile_signal();
  handle_frame(*hub, *clock, line, R"({"m":"attr"})");
  EXPECT_TRUE(hub->take_reconcile_signal());

  handle_frame(*hub, *clock, line, R"({"m":"endpoints","endpoints":[{"id":3},{"id":0},{"id":1},{"id":3,"type":"b"},{"id":7}]})");
  auto stored = record("pi").endpoints;
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].type, "");
  EXPECT_EQ(stored[2].attrs, (json::Object{{"on", true}}));
  published();
  handle_frame(*hub, *clock, line, R"({"m":"endpoints"})");
  EXPECT_EQ(published(), std::vector<std::string>{R"({"endpoints":[],"node":"pi","type":"endpoints"})"});
  // Unknown kinds, bad JSON and no "m" change nothing and keep the line.
  for (const char* ignored : {"not json", R"({"m":"hello"})", R"({"m":5})", "[]"})
    EXPECT_TRUE(handle_frame(*hub, *clock, line, ignored));
}

TEST_F(LineFixture, ResultFramesCompleteOnlyTheirOwnPendingCall) {
  Registered pi = attach(R"({"node":"pi","os":"linux"})");
  Registered mac = attach(R"({"node":"mac","os":"macos"})");
  auto [tx, rx] = async::oneshot<NodeAnswer>();
  hub->lock_state()->pending.emplace(100, PendingCall{"pi", std::move(tx), pi.generation});
  for (const char* frame : {R"({"m":"result","id":101})", R"({"m":"result","id":-100})", R"({"m":"result","id":"100"})",
                            R"({"m":"result","id":100.0})"})
    handle_frame(*hub, *clock, pi, frame);
  handle_frame(*hub, *clock, mac, R"({"m":"result","id":100})");
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(hub->lock_state()->pending.contains(100));
  handle_frame(*hub, *clock, pi, R"({"m":"result","id":100,"ok":true})");
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame, json::parse(R"({"m":"result","id":100,"ok":true})").value());
  EXPECT_FALSE(got->hold);  // read without a budget
}

// A result frame is read for a call only: one for an id nobody waits for (or another node's call, or a call whose
// caller has gone) is dropped without asking the budget for anything; the one a call waits for is read in a hold of
// its own, counted until the caller has taken it; one the budget cannot hold, in all or now, answers the call with
// the hub's refusal.
TEST_F(LineFixture, AResultFrameIsReadOnlyForItsWaitingCallAndWithinTheBudget) {
  Registered pi = attach(R"({"node":"pi","os":"linux"})");
  Registered mac = attach(R"({"node":"mac","os":"macos"})");
  constexpr std::size_t kBudget = 4 * 1024 * 1024;
  http::BudgetShares budget({kBudget, 0, kBudget});
  std::size_t holds = 0;
  const BuildRooms rooms = [&]() -> std::shared_ptr<json::BuildRoom> {
    ++holds;
    return std::make_shared<http::BudgetHold>(budget);
  };
  // 16 Ki small numbers: about 1 MiB once built (more while the list grows), in 32 KiB of text; four times as many
  // take more than the whole budget.
  std::string numbers = "0";
  for (int i = 1; i < 16 * 1024; ++i) numbers += ",0";
  const std::string fits = R"({"m":"result","id":1,"data":")" + std::string(512 * 1024, 'd') + R"("})";
  const std::string too_large =
      R"({"m":"result","id":1,"data":[)" + numbers + "," + numbers + "," + numbers + "," + numbers + "]}";
  const std::string needs_room = R"({"m":"result","id":1,"data":[)" + numbers + "]}";
  enum class Waiting { none, other_node, caller_gone, yes };
  struct Case {
    const char* name;
    Waiting waiting;
    std::string frame;
    std::size_t held_by_others;  // of the budget, while the frame is read
    std::string error;           // the refusal the call gets; empty: the frame itself
  };
  const std::vector<Case> cases = {
      {"for no call", Waiting::none, too_large, 0, ""},
      {"for another node's call", Waiting::other_node, too_large, 0, ""},
      {"for a call whose caller has gone", Waiting::caller_gone, too_large, 0, ""},
      {"within the budget", Waiting::yes, fits, 0, ""},
      {"more than the whole budget", Waiting::yes, too_large, 0, std::string(kResultTooLarge)},
      {"more than the budget has free", Waiting::yes, needs_room, kBudget - 512 * 1024, std::string(kResultNoRoom)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holds = 0;
    http::BudgetHold others(budget);
    ASSERT_TRUE(others.try_grow_to(c.held_by_others));
    auto [tx, rx] = async::oneshot<NodeAnswer>();
    std::optional<async::OneshotReceiver<NodeAnswer>> receiver(std::move(rx));
    if (c.waiting != Waiting::none)
      hub->lock_state()->pending.insert_or_assign(
          1, PendingCall{c.waiting == Waiting::other_node ? "mac" : "pi", std::move(tx), pi.generation});
    if (c.waiting == Waiting::caller_gone) receiver.reset();
    EXPECT_TRUE(handle_frame(*hub, *clock, pi, c.frame, rooms));
    if (c.waiting != Waiting::yes) {
      EXPECT_EQ(holds, 0u);
      EXPECT_EQ(budget.used(), c.held_by_others);
      if (receiver) {
        EXPECT_FALSE(receiver->try_recv());
      }
      hub->lock_state()->pending.clear();
      continue;
    }
    EXPECT_FALSE(hub->lock_state()->pending.contains(1));
    EXPECT_EQ(holds, 1u);
    auto got = receiver->try_recv();
    ASSERT_TRUE(got);
    if (c.error.empty()) {
      EXPECT_EQ(got->frame.get("data").as_string().size(), 512u * 1024);
      // Counted while the answer waits for its caller: at least what it built, and no more than the budget.
      EXPECT_GE(budget.used(), 512u * 1024);
      EXPECT_LE(budget.used(), kBudget);
      got->hold.reset();
    } else {
      EXPECT_EQ(got->frame, json::Value::object({{"error", c.error}, {"id", 1}, {"m", "result"}, {"ok", false}}));
      EXPECT_FALSE(got->hold);
    }
    EXPECT_EQ(budget.used(), c.held_by_others);
  }
  (void)mac;
}

TEST_F(LineFixture, TakeoverEndsTheOldLineQuietly) {
  testing::LogCapture log;
  Registered first = attach(R"({"node":"pi","os":"linux"})");
  Registered second = attach(R"({"node":"pi","os":"linux"})");
  EXPECT_EQ(published().size(), 2u);  // two "up", no "down"
  EXPECT_NE(first.generation, second.generation);
  // The old out-queue closed with the replaced line entry.
  EXPECT_FALSE(first.queue->try_send(OutFrame{"x"}));
  EXPECT_FALSE(handle_frame(*hub, *clock, first, R"({"m":"beat"})"));
  end_line(*hub, *clock, first);
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(hub->lock_state()->lines.contains("pi"));
  EXPECT_EQ(log.count("fleet: 끊김"), 1u);
}

TEST_F(LineFixture, SixthAttemptUnderALiveNameIsRefused) {
  testing::LogCapture log;
  attach(R"({"node":"pi","os":"linux"})");  // the live line; the guard counts the attempts after it
  for (int i = 0; i < 5; ++i) {
    clock->advance(1'000);
    attach(R"({"node":"pi","os":"linux"})");
  }
  clock->advance(1'000);
  EXPECT_EQ(refusal(R"({"node":"pi","os":"linux"})"), R"({"error":"pi 이름으로 다른 에이전트가 이미 붙어 있습니다"})");
  clock->advance(5'000);
  EXPECT_NE(refusal(R"({"node":"pi","os":"linux"})"), "(registered)");
  EXPECT_EQ(log.count("fleet: 같은 이름으로 두 군데서"), 1u);
  clock->advance(30'000);  // the live line has not beaten for 30 s
  attach(R"({"node":"pi","os":"linux"})");
}

TEST_F(LineFixture, EndOfTheCurrentLineReleasesItsCallsAndGoesDown) {
  Registered line = attach(R"({"node":"pi","os":"linux"})");
  published();
  auto run = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> words;
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<async::Task> calls;
    auto outcomes = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 3; ++i) {
      calls.push_back(async::Task::spawn(ex, [this, outcomes]() -> boost::asio::awaitable<void> {
        std::string node = "pi";
        json::Value args;
        auto o = co_await call_node(*hub, std::move(node), domain::fleet_access::Verb::read, std::move(args),
                                    std::chrono::seconds(30));
        outcomes->push_back(std::string(o.word()));
      }));
    }
    // Let the three frames go out, then end the line.
    while (hub->lock_state()->pending.size() < 3) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(record("pi").inflight, 3u);
    end_line(*hub, *clock, line);
    for (auto& c : calls) co_await c.join();
    co_return *outcomes;
  };
  EXPECT_EQ(testing::run_coro(run()), (std::vector<std::string>{"dropped", "dropped", "dropped"}));
  EXPECT_EQ(published(), std::vector<std::string>{R"({"node":"pi","type":"down"})"});
  auto s = hub->lock_state();
  EXPECT_EQ(s->nodes.at("pi").beat_ms, 0);
  EXPECT_EQ(s->nodes.at("pi").inflight, 0u);
  EXPECT_EQ(s->down_since.at("pi"), kStart);
  EXPECT_TRUE(s->pending.empty());
}

TEST_F(LineFixture, InFlightCountBelongsToTheLineThatCarriedTheCall) {
  Registered old_line = attach(R"({"node":"pi","os":"linux"})");
  auto run = [&]() -> boost::asio::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto word = std::make_shared<std::string>();
    auto call = async::Task::spawn(ex, [this, word]() -> boost::asio::awaitable<void> {
      std::string node = "pi";
      json::Value args;
      auto o = co_await call_node(*hub, std::move(node), domain::fleet_access::Verb::read, std::move(args),
                                  std::chrono::milliseconds(200));
      *word = o.word();
    });
    while (hub->lock_state()->pending.empty()) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    // A new line of the name takes over and starts a call of its own.
    Registered new_line = attach(R"({"node":"pi","os":"linux"})");
    hub->lock_state()->nodes.at("pi").inflight = 1;
    co_await call.join();
    (void)old_line;
    (void)new_line;
    co_return *word;
  };
  EXPECT_EQ(testing::run_coro(run()), "late");
  // The old line's call ending did not lower the new line's count.
  EXPECT_EQ(record("pi").inflight, 1u);
}

TEST_F(LineFixture, DroppingALineOnPurposeIsTheSameDetach) {
  Registered line = attach(R"({"node":"pi","os":"linux"})");
  published();
  {
    auto s = hub->lock_state();
    EXPECT_TRUE(hub->drop_line(*s, "pi", kStart + 1));
    EXPECT_FALSE(hub->drop_line(*s, "pi", kStart + 2));
    EXPECT_EQ(s->down_since.at("pi"), kStart + 1);
  }
  EXPECT_EQ(published(), std::vector<std::string>{R"({"node":"pi","type":"down"})"});
  EXPECT_FALSE(handle_frame(*hub, *clock, line, R"({"m":"beat"})"));
}

TEST(FleetLine, SmallRules) {
  EXPECT_EQ(key_name_mismatch(std::nullopt, "a"), std::nullopt);
  EXPECT_EQ(key_name_mismatch(std::string("a"), "a"), std::nullopt);
  EXPECT_EQ(key_name_mismatch(std::string("a"), "b"), "a");
}

// The endpoint ids of a frame's list, as JSON text.
std::string endpoint_list(std::uint32_t from, std::uint32_t count) {
  std::string out = "[";
  for (std::uint32_t i = 0; i < count; ++i) out += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(from + i) + "}";
  return out + "]";
}

// Past a node's limits a Hello is refused, and an attr or endpoints frame changes nothing, publishes nothing and
// queues an error frame for the node; the line stays.
TEST_F(LineFixture, FramesPastTheNodesLimitsGetAnErrorFrame) {
  EXPECT_EQ(refusal(R"({"node":"big","os":"linux","endpoints":)" + endpoint_list(1, 1025) + "}"),
            R"({"error":"엔드포인트는 1024개까지입니다"})");
  Registered line = attach(R"({"node":"pi","os":"linux","endpoints":)" + endpoint_list(1, 1024) + "}");
  published();
  auto next_frame = [&]() -> std::string {
    auto frame = testing::run_coro(line.queue->receive());
    return frame ? frame->text : "(none)";
  };
  EXPECT_TRUE(handle_frame(*hub, *clock, line, R"({"m":"attr","endpoint":5000,"attrs":{"a":1}})"));
  EXPECT_EQ(next_frame(), R"({"error":"엔드포인트는 1024개까지입니다"})");
  std::string many = R"({"m":"attr","attrs":{)";
  for (int i = 0; i <= 256; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  EXPECT_TRUE(handle_frame(*hub, *clock, line, many + "}}"));
  EXPECT_EQ(next_frame(), R"({"error":"속성은 한 곳에 256개까지입니다"})");
  EXPECT_TRUE(handle_frame(*hub, *clock, line, R"({"m":"endpoints","endpoints":)" + endpoint_list(2000, 1025) + "}"));
  EXPECT_EQ(next_frame(), R"({"error":"엔드포인트는 1024개까지입니다"})");
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(record("pi").attrs.empty());
  EXPECT_EQ(record("pi").endpoints.size(), 1024u);
  EXPECT_EQ(record("pi").endpoints.front().id, 1u);
  // Within the limits the same frames are taken.
  EXPECT_TRUE(handle_frame(*hub, *clock, line, R"({"m":"attr","endpoint":3,"attrs":{"a":1}})"));
  EXPECT_EQ(published().size(), 1u);
}

// The out-queue counts its frames' bytes: a frame that would take it past its byte limit is refused, and the
// bytes come back as the writer takes frames or as a call takes its frame back out.
TEST(FleetOutQueue, RefusesPastItsBytesAndGetsThemBackAsFramesGo) {
  OutChannel channel;
  const std::string half(OutChannel::kMaxBytes / 2, 'x');
  EXPECT_TRUE(channel.try_send(OutFrame{half, 1}));
  EXPECT_TRUE(channel.try_send(OutFrame{half, 2}));
  EXPECT_FALSE(channel.try_send(OutFrame{"y", 3}));
  EXPECT_EQ(channel.bytes(), OutChannel::kMaxBytes);
  auto first = testing::run_coro(channel.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->call, 1u);
  EXPECT_TRUE(channel.try_send(OutFrame{"y", 3}));
  EXPECT_TRUE(channel.try_send(OutFrame{"not a call", 0}));
  channel.forget(2);
  channel.forget(0);  // a frame of no call is never taken back
  channel.forget(9);
  EXPECT_EQ(channel.size(), 2u);
  EXPECT_EQ(channel.bytes(), 1u + 10u);
  channel.close();
  EXPECT_FALSE(channel.try_send(OutFrame{"z", 4}));
  // What was queued before the close still comes out, then the end.
  std::vector<std::uint64_t> calls;
  while (auto frame = testing::run_coro(channel.receive())) calls.push_back(frame->call);
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(channel.bytes(), 0u);
}

// A call that ends while its frame still waits in the queue (a node that does not read) takes the frame back out
// at once, whether it timed out or its caller let go; the frames of calls still waiting stay.
TEST_F(LineFixture, AnEndedCallTakesItsFrameOutOfTheQueue) {
  Registered line = attach(R"({"node":"deaf","os":"linux"})");
  auto run = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto words = std::make_shared<std::vector<std::string>>();
    auto start = [&](std::chrono::milliseconds limit) {
      return async::Task::spawn(ex, [this, words, limit]() -> boost::asio::awaitable<void> {
        std::string node = "deaf";
        json::Value args = json::Value::object({{"blob", std::string(64 * 1024, 'b')}});
        auto o = co_await call_node(*hub, std::move(node), domain::fleet_access::Verb::read, std::move(args), limit);
        words->push_back(std::string(o.word()));
      });
    };
    auto lasting = start(std::chrono::seconds(30));
    auto quick = start(std::chrono::milliseconds(50));
    auto let_go = start(std::chrono::seconds(30));
    while (line.queue->size() < 3) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    const std::size_t one = line.queue->bytes() / 3;
    co_await quick.join();
    let_go.abort();
    co_await let_go.join();
    EXPECT_EQ(line.queue->size(), 1u);
    EXPECT_EQ(line.queue->bytes(), one);
    EXPECT_EQ(hub->lock_state()->pending.size(), 1u);
    lasting.abort();
    co_await lasting.join();
    EXPECT_EQ(line.queue->size(), 0u);
    EXPECT_EQ(line.queue->bytes(), 0u);
    co_return *words;
  };
  EXPECT_EQ(testing::run_coro(run()), std::vector<std::string>{"late"});
}

// Every frame but a result is at most 1 MiB: a larger one changes nothing and gets an error frame, the line stays;
// a result frame of several MiB still answers its call.
TEST_F(LineFixture, OnlyAResultFrameMayBeLargerThanAMebibyte) {
  Registered line = attach(R"({"node":"pi","os":"linux","endpoints":[{"id":1}]})");
  published();
  const std::string filler(kMaxFrame, 'f');
  for (const std::string& frame : {R"({"m":"beat","taints":["busy"],"pad":")" + filler + R"("})",
                                   R"({"m":"attr","attrs":{"big":")" + filler + R"("}})",
                                   R"({"m":"endpoints","endpoints":[{"id":2,"type":")" + filler + R"("}]})"}) {
    EXPECT_TRUE(handle_frame(*hub, *clock, line, frame)) << frame.substr(0, 20);
    auto sent = testing::run_coro(line.queue->receive());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->text, R"({"error":"결과가 아닌 말은 1 MiB까지입니다"})");
  }
  EXPECT_TRUE(published().empty());
  EXPECT_TRUE(record("pi").taints.empty());
  EXPECT_TRUE(record("pi").attrs.empty());
  ASSERT_EQ(record("pi").endpoints.size(), 1u);
  // Just at the bound a frame is taken.
  std::string at_bound = R"({"m":"beat","taints":["busy"],"pad":")";
  at_bound += std::string(kMaxFrame - at_bound.size() - 2, 'f') + R"("})";
  ASSERT_EQ(at_bound.size(), kMaxFrame);
  EXPECT_TRUE(handle_frame(*hub, *clock, line, at_bound));
  EXPECT_EQ(record("pi").taints, std::vector<std::string>{"busy"});

  auto [tx, rx] = async::oneshot<NodeAnswer>();
  hub->lock_state()->pending.emplace(7, PendingCall{"pi", std::move(tx), line.generation});
  const std::string answer(4 * kMaxFrame, 'a');
  EXPECT_TRUE(handle_frame(*hub, *clock, line, R"({"m":"result","id":7,"data":")" + answer + R"("})"));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.get("data").as_string(), answer);
  EXPECT_EQ(line.queue->size(), 0u);
}

// Above 1 MiB the kind is read from the text without parsing it, as parsing would find it: only a top-level "m"
// that is "result" (escapes and all) makes a frame a result; an "m" inside a nested value, or text that is no
// well-formed object, is refused by its size. The last top-level "m" counts, as it does when the frame is parsed.
TEST_F(LineFixture, ALargeFrameIsJudgedByItsTopLevelKindBeforeItIsParsed) {
  Registered line = attach(R"({"node":"pi","os":"linux"})");
  const std::string pad(kMaxFrame, 'p');
  struct Case {
    std::string frame;
    bool answers;  // taken as the result of call 9; otherwise refused by size
  };
  const std::vector<Case> cases = {
      {R"({"id":9,"data":{"deep":[1,{"m":"attr"},"x\"y"]},"pad":")" + pad + R"(","m":"result"})", true},
      {R"(  {"m":"attr","id":9,"pad":")" + pad + R"(","m":"result"} )", true},
      {R"({"m": "result", "id": 9, "ok": true, "n": -12.5e3, "z": null, "l": [10, 20], "pad": ")" + pad + R"("})",
       true},
      {R"({"id":9,"ok":false,"pad":")" + pad + R"(","m":"result"})", true},
      {R"({"m":"result","id":9,"pad":")" + pad + R"(","m":"attr"})", false},
      {R"({"id":9,"nested":{"m":"result"},"pad":")" + pad + R"("})", false},
      {R"({"m":"res\u0075lt","id":9,"pad":")" + pad + R"("})", true},
      {R"({"\u006d":"result","id":9,"pad":")" + pad + R"("})", true},
      {R"({"m":"result","id":9,"pad":")" + pad + R"(","x":[1,]})", false},
      {R"({"m":"result","id":9,"pad":")" + pad + R"(")", false},
      {R"(["result",")" + pad + R"("])", false},
      {std::string(kMaxFrame + 1, '{'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 40));
    auto [tx, rx] = async::oneshot<NodeAnswer>();
    hub->lock_state()->pending.insert_or_assign(9, PendingCall{"pi", std::move(tx), line.generation});
    EXPECT_TRUE(handle_frame(*hub, *clock, line, c.frame));
    EXPECT_EQ(rx.try_recv().has_value(), c.answers);
    if (c.answers) {
      EXPECT_EQ(line.queue->size(), 0u);
      continue;
    }
    ASSERT_EQ(line.queue->size(), 1u);
    EXPECT_EQ(testing::run_coro(line.queue->receive())->text, R"({"error":"결과가 아닌 말은 1 MiB까지입니다"})");
  }
}

}  // namespace
}  // namespace tavrel::adapters::fleet
