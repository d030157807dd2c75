// The fleet call and claim services over fake ports: how long a request id is remembered, a delivery that
// outlives its caller, a node without a line giving way to another, a grant gone before delivery, and a claim that
// waits its turn.
#include "app/fleet/call.hpp"
#include "app/fleet/claim.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/fakes/gate.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/task.hpp"

namespace tavrel::app::fleet {
namespace {

namespace asio = boost::asio;
using domain::fleet_access::Verb;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// The hub's tables in memory, behind one mutex like the hub's lock.
struct FakeFleet final : FleetStatePort {
  struct Tables final : FleetTables {
    Tables(FakeFleet& f) : fleet(f), lock(f.mu) {}
    domain::fleet::Nodes& nodes() override { return fleet.nodes; }
    domain::fleet::Claims& claims() override { return fleet.claims; }
    domain::fleet::TurnQueues& turn_queues() override { return fleet.queues; }
    const std::map<std::string, domain::fleet_access::Grant>& grants() const override { return fleet.grants; }
    bool seen_node(std::string_view node) const override { return fleet.nodes.contains(node); }
    std::optional<CallRecord> find_record(const std::string& key) const override {
      auto it = fleet.records.find(key);
      if (it == fleet.records.end()) return std::nullopt;
      return it->second;
    }
    void put_record(const std::string& key, CallRecord record) override { fleet.records[key] = std::move(record); }
    void drop_record(const std::string& key) override { fleet.records.erase(key); }
    void drop_done_records(std::int64_t now_ms, std::int64_t keep_ms) override {
      std::erase_if(fleet.records, [&](const auto& e) { return e.second.done && now_ms - e.second.at_ms > keep_ms; });
    }
    FakeFleet& fleet;
    std::unique_lock<std::mutex> lock;
  };

  std::unique_ptr<FleetTables> lock() override {
    ++locks;
    if (at_lock) at_lock(*this);
    return std::make_unique<Tables>(*this);
  }
  void publish(std::string_view type, json::Value object) override {
    object["type"] = type;
    events.push_back(std::move(object));
  }
  FleetWaits waits() const override {
    return FleetWaits{std::chrono::milliseconds(10), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  }

  void add_node(const std::string& name) {
    domain::fleet::LiveNode node;
    node.node = name;
    node.os = "linux";
    node.beat_ms = kStart;
    nodes.emplace(name, std::move(node));
  }

  std::mutex mu;
  domain::fleet::Nodes nodes;
  domain::fleet::Claims claims;
  domain::fleet::TurnQueues queues;
  std::map<std::string, domain::fleet_access::Grant> grants;
  std::map<std::string, CallRecord> records;
  std::vector<json::Value> events;
  int locks = 0;                                // the tables taken so far
  std::function<void(FakeFleet&)> at_lock;     // runs as the tables are taken, before the lock
};

// Answers every call with {"node", "ok": true}; the first `noline` calls find no line; with a gate, each call
// waits for it first.
struct FakeNodes final : NodeCaller {
  asio::awaitable<NodeOutcome> call_node(std::string node, Verb, json::Value, std::chrono::milliseconds) override {
    called.push_back(node);
    if (gate) co_await gate->wait();
    if (noline > 0) {
      --noline;
      co_return NodeOutcome{NodeOutcome::Kind::noline, {}, "noline", "줄 없음"};
    }
    co_return NodeOutcome{NodeOutcome::Kind::answer, json::Value::object({{"node", node}, {"ok", true}}), "answer", ""};
  }
  std::vector<std::string> called;
  int noline = 0;
  std::shared_ptr<testing::Gate> gate;
};

struct FakeAudit final : AuditSink {
  boost::asio::awaitable<void> append(json::Value line) override {
    lines.push_back(std::move(line));
    co_return;
  }
  void append_later(json::Value line) override { lines.push_back(std::move(line)); }
  std::vector<json::Value> lines;
};

struct FleetServices : ::testing::Test {
  std::shared_ptr<FakeFleet> fleet = std::make_shared<FakeFleet>();
  std::shared_ptr<FakeNodes> nodes = std::make_shared<FakeNodes>();
  std::shared_ptr<FakeAudit> audit = std::make_shared<FakeAudit>();
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>(kStart);
  CallService service{FleetPorts{fleet, nodes, audit, clock}};

  Reply run(Call call, const Caller& caller = kim()) {
    asio::io_context io;
    Reply reply;
    async::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
      reply = co_await service.call(std::move(call), caller);
    });
    io.run();
    return reply;
  }
  static Caller kim() {
    Caller caller;
    caller.who = "kim";
    return caller;
  }
  static Call read_call(std::optional<std::string> request_id = std::nullopt) {
    Call call;
    call.wait_s = 0;
    call.request_id = std::move(request_id);
    return call;
  }
};

TEST_F(FleetServices, ADoneRequestIdIsReplayedForADayThenRunsAgain) {
  fleet->add_node("pi");
  const std::string key = std::string("op") + '\x1f' + "r1";
  // Exactly a day old: still replayed, without a delivery.
  fleet->records[key] = CallRecord{true, 504, kStart - kDay, json::Value("stored text")};
  Reply replayed = run(read_call("r1"));
  EXPECT_EQ(replayed.status, 504u);
  EXPECT_EQ(replayed.text, "stored text");
  EXPECT_TRUE(nodes->called.empty());
  // A millisecond older: forgotten, so the call runs and its reply is what is remembered now.
  fleet->records[key] = CallRecord{true, 504, kStart - kDay - 1, json::Value("stored text")};
  Reply fresh = run(read_call("r1"));
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(nodes->called, std::vector<std::string>{"pi"});
  ASSERT_TRUE(fleet->records.contains(key));
  EXPECT_TRUE(fleet->records.at(key).done);
  EXPECT_EQ(fleet->records.at(key).at_ms, kStart);
  EXPECT_EQ(fleet->records.at(key).body, fresh.body);
}

TEST_F(FleetServices, ADeliveryOutlivesItsCallerAndIsAuditedAndRemembered) {
  fleet->add_node("pi");
  nodes->gate = std::make_shared<testing::Gate>();
  asio::io_context io;
  auto caller = async::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    const Caller caller = kim();
    Call call = read_call("gone");
    (void)co_await service.call(std::move(call), caller);
  });
  // The caller goes away once the delivery has started; then the node answers.
  async::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (nodes->called.empty()) co_await asio::post(ex, asio::use_awaitable);
    caller.abort();
    co_await asio::post(ex, asio::use_awaitable);
    nodes->gate->fire();
  });
  io.run();
  ASSERT_EQ(audit->lines.size(), 1u);
  EXPECT_EQ(audit->lines[0].get("status"), json::Value("answer"));
  const std::string key = std::string("op") + '\x1f' + "gone";
  ASSERT_TRUE(fleet->records.contains(key));
  EXPECT_TRUE(fleet->records.at(key).done);
  EXPECT_EQ(fleet->records.at(key).status, 200u);
}

TEST_F(FleetServices, ANodeWithoutALineIsMarkedDownAndAnotherAnswers) {
  fleet->add_node("a");
  fleet->add_node("b");
  nodes->noline = 1;
  Call call = read_call();
  call.wait_s = 5;
  Reply reply = run(std::move(call));
  ASSERT_EQ(reply.status, 200u) << reply.text;
  ASSERT_EQ(nodes->called.size(), 2u);
  const std::string& first = nodes->called[0];
  EXPECT_NE(nodes->called[1], first);
  EXPECT_EQ(reply.body.get("node"), json::Value(nodes->called[1]));
  EXPECT_EQ(fleet->nodes.at(first).beat_ms, 0);
  // Only the answer is audited; the lost line is not an outcome of the call.
  ASSERT_EQ(audit->lines.size(), 1u);
  EXPECT_EQ(audit->lines[0].get("node"), json::Value(nodes->called[1]));
  EXPECT_EQ(audit->lines[0].get("who"), json::Value("kim"));
}

TEST_F(FleetServices, AGrantHoldersCallIsDeliveredOnlyWhileItsTokenStillHoldsAGrant) {
  using domain::fleet_access::Grant;
  using domain::fleet_access::Privilege;
  const Grant issued{"lee", Privilege::view, {"*"}, std::string(64, 'a'), kStart};
  Grant reissued = issued;
  reissued.token_sha256 = std::string(64, 'b');
  struct Case {
    std::string name;
    std::map<std::string, Grant> grants;  // the hub's grants when the call is delivered
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"the grant as it was found", {{"lee", issued}}, 200},
      {"revoked", {}, 403},
      {"issued anew with another token", {{"lee", reissued}}, 403},
  };
  fleet->add_node("pi");
  for (const auto& c : cases) {
    fleet->grants = c.grants;
    nodes->called.clear();
    Caller caller;
    caller.grant = issued;
    Reply reply = run(read_call(), caller);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(reply.text, "권한 토큰이 회수됐습니다") << c.name;
      EXPECT_TRUE(nodes->called.empty()) << c.name;
    }
  }
}

// A grant revoked while its call waits for a node that never comes is answered 403 at the next pass, not with the
// wait's 409 at its end.
TEST_F(FleetServices, AGrantRevokedWhileItsCallWaitsForANodeIsRefusedAtTheNextPass) {
  using domain::fleet_access::Grant;
  using domain::fleet_access::Privilege;
  const Grant issued{"lee", Privilege::view, {"*"}, std::string(64, 'a'), kStart};
  fleet->grants = {{"lee", issued}};
  int revoked_at = -1;
  fleet->at_lock = [&](FakeFleet& f) {
    if (f.locks == 5 && revoked_at < 0) {
      f.grants.clear();  // the tables' lock is not taken yet
      revoked_at = f.locks;
    }
  };
  Call call = read_call();
  call.wait_s = 600;  // 6 s of the fake's waits: far more passes than the revocation leaves
  Caller caller;
  caller.grant = issued;
  std::vector<std::string> denials;
  caller.record_denial = [&](std::string_view why) { denials.emplace_back(why); };
  Reply reply = run(std::move(call), caller);
  EXPECT_EQ(reply.status, 403u) << reply.text;
  EXPECT_EQ(reply.text, "권한 토큰이 회수됐습니다");
  ASSERT_GE(revoked_at, 0);
  EXPECT_LE(fleet->locks - revoked_at, 3) << "answered within a pass of the revocation";
  EXPECT_EQ(denials, std::vector<std::string>{"권한 토큰이 회수됐습니다"});
  EXPECT_TRUE(nodes->called.empty());
}

TEST_F(FleetServices, AWaitingClaimQueuesForItsTurnAndTakesTheNodeOnRelease) {
  fleet->add_node("pi");
  fleet->claims["pi"] = domain::fleet::Claim::make("holder", "lee", 60, kStart);
  const ClaimService claims(FleetPorts{fleet, nodes, audit, clock});
  asio::io_context io;
  Reply reply;
  bool done = false;
  async::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    ClaimReq req;
    req.node = "pi";
    req.wait_s = 500;  // 5 s of the fake's waits
    std::string session = "waiter";
    std::string who = "kim";
    reply = co_await claims.claim(std::move(req), std::move(session), std::move(who));
    done = true;
  });
  bool queued = false;
  async::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (!done) {
      {
        std::lock_guard lock(fleet->mu);
        auto it = fleet->queues.find("pi");
        queued = it != fleet->queues.end() && !it->second.empty() && it->second.front().session == "waiter";
        if (queued) {
          fleet->claims.erase("pi");  // the holder lets go
          break;
        }
      }
      co_await asio::post(ex, asio::use_awaitable);
    }
  });
  io.run();
  EXPECT_TRUE(queued);
  ASSERT_EQ(reply.status, 200u) << reply.text;
  EXPECT_EQ(reply.body.get("session"), json::Value("waiter"));
  EXPECT_EQ(fleet->claims.at("pi").session, "waiter");
  EXPECT_TRUE(fleet->queues.empty());  // the place in the queue went with the take
  ASSERT_EQ(audit->lines.size(), 1u);
  EXPECT_EQ(audit->lines[0].get("verb"), json::Value("claim"));
  ASSERT_EQ(fleet->events.size(), 1u);
  EXPECT_EQ(fleet->events[0].get("type"), json::Value("claim"));
}

}  // namespace
}  // namespace tavrel::app::fleet
