// The write routes whose change spans the store and a file, each cut at every step of its write: the caller gone
// (a cancellation that comes while the step runs) and a crash (nothing after the step runs; the next start opens
// the same files and store). Afterwards the route's record is whole or absent, no body is left without its
// record, and a retry of the same request answers as documented. Each row is one route; the chat rows run on
// both stores.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "adapters/blobs/fs_blobs.hpp"
#include "adapters/engines/echo_engine.hpp"
#include "adapters/events/broadcast_bus.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/hub_ports.hpp"
#include "adapters/fleet/state_file.hpp"
#include "adapters/postgres/pg_test_support.hpp"
#include "adapters/postgres/store.hpp"
#include "adapters/programs/relay_claim.hpp"
#include "adapters/programs/s3_relay.hpp"
#include "adapters/sqlite/store.hpp"
#include "app/chat/service.hpp"
#include "app/chat/uploads.hpp"
#include "app/fleet/admin.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/blocking.hpp"
#include "support/async/process/process.hpp"
#include "support/async/runtime.hpp"
#include "support/core/file_read.hpp"
#include "support/drive_loop.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::testing {
namespace {

namespace asio = boost::asio;
namespace df = domain::fleet;
namespace fleet = adapters::fleet;

enum class Store { sqlite, postgres, files };
enum class Cut { caller, crash };

struct Case {
  std::string route;
  Store store = Store::files;
  std::string step;
  Cut cut = Cut::caller;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.route + "_" + info.param.step + "_" +
                     (info.param.cut == Cut::caller ? "CallerGone" : "Crash");
  if (info.param.store == Store::sqlite) name += "_Sqlite";
  if (info.param.store == Store::postgres) name += "_Postgres";
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

// gtest names a failed case by this.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.route << " at " << c.step << (c.cut == Cut::caller ? ", the caller gone" : ", a crash");
  if (c.store == Store::sqlite) *os << ", SQLite";
  if (c.store == Store::postgres) *os << ", PostgreSQL";
}

// The one cut of a case, at its step: the caller's cancellation comes while the step runs, or (a crash) nothing
// after the step runs until the test lets it go, after it has opened the same files again as the next start.
class StepHook {
 public:
  StepHook(asio::io_context& io, Case c) : io_(io), case_(std::move(c)) {}

  asio::cancellation_signal& signal() { return signal_; }
  bool reached() const { return reached_; }

  // On the loop, before a step's own wait: the caller goes while it runs.
  void before(std::string_view step) {
    if (case_.cut != Cut::caller || !mine(step)) return;
    reached_ = true;
    asio::post(io_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }
  // On the loop, once the step has ended: a crash parks the route here.
  asio::awaitable<void> after(std::string_view step) {
    if (case_.cut != Cut::crash || !mine(step)) co_return;
    reached_ = true;
    asio::steady_timer parked(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await parked.async_wait(asio::use_awaitable);
  }
  // On the blocking pool, once a step of a job there has ended: the caller goes while the job goes on, or the
  // job (a crash) stops there until released.
  void in_job(std::string_view step) {
    if (!mine(step)) return;
    reached_ = true;
    if (case_.cut == Cut::caller) {
      // The job goes on only once the caller has gone, so that its end cannot come first.
      auto emitted = std::make_shared<std::promise<void>>();
      auto gone = emitted->get_future();
      asio::post(io_, [this, emitted] {
        signal_.emit(asio::cancellation_type::terminal);
        emitted->set_value();
      });
      if (gone.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the caller's cancellation at " << step << " never ran (was the job run on the loop?)";
      }
      return;
    }
    // Bounded only so that a job parked on the loop's own thread (where no release can come) fails the case
    // instead of hanging the run.
    if (released_.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the job parked at " << step << " was never let go (was it run on the loop?)";
    }
  }
  void release() {
    if (!released_flag_.exchange(true)) go_on_.set_value();
  }
  // Whatever a case left stopped (a failed check returns early) goes on, so the loop can end.
  void let_go() {
    signal_.emit(asio::cancellation_type::terminal);
    release();
  }

 private:
  bool mine(std::string_view step) {
    if (step != case_.step || fired_.exchange(true)) return false;
    return true;
  }

  asio::io_context& io_;
  Case case_;
  asio::cancellation_signal signal_;
  std::atomic<bool> fired_ = false;
  std::atomic<bool> reached_ = false;
  std::atomic<bool> released_flag_ = false;
  std::promise<void> go_on_;
  std::shared_future<void> released_ = go_on_.get_future().share();
};

// The attachment records with the hook around their inserts ("record").
class HookedRecords final : public app::AttachmentStore {
 public:
  HookedRecords(std::shared_ptr<app::AttachmentStore> inner, StepHook& hook) : inner_(std::move(inner)), hook_(hook) {}
  Op<void> insert(std::string thread_id, domain::Attachment a) override {
    hook_.before("record");
    auto done = co_await inner_->insert(std::move(thread_id), std::move(a));
    co_await hook_.after("record");
    co_return done;
  }
  Op<domain::Attachment> insert_keyed(std::string thread_id, domain::Attachment a, std::string key) override {
    hook_.before("record");
    auto done = co_await inner_->insert_keyed(std::move(thread_id), std::move(a), std::move(key));
    co_await hook_.after("record");
    co_return done;
  }
  Op<std::optional<domain::Attachment>> by_upload_key(std::string key) override {
    return inner_->by_upload_key(std::move(key));
  }
  Op<std::vector<domain::Attachment>> get_many(std::vector<std::string> ids) override {
    return inner_->get_many(std::move(ids));
  }
  Op<std::vector<std::pair<std::string, domain::Attachment>>> recent(std::uint32_t limit) override {
    return inner_->recent(limit);
  }
  Op<std::vector<std::string>> stored_names() override { return inner_->stored_names(); }

 private:
  std::shared_ptr<app::AttachmentStore> inner_;
  StepHook& hook_;
};

// The bodies with the hook around their writes ("body").
class HookedBodies final : public app::BlobStore {
 public:
  HookedBodies(std::shared_ptr<app::BlobStore> inner, StepHook& hook) : inner_(std::move(inner)), hook_(hook) {}
  asio::awaitable<Result<void>> put(std::string name, std::string body) override {
    hook_.before("body");
    auto done = co_await inner_->put(std::move(name), std::move(body));
    co_await hook_.after("body");
    co_return done;
  }
  asio::awaitable<Result<void>> adopt(std::string name, app::IncomingFile file) override {
    hook_.before("body");
    auto done = co_await inner_->adopt(std::move(name), std::move(file));
    co_await hook_.after("body");
    co_return done;
  }
  asio::awaitable<Result<std::optional<std::string>>> read(std::string name) override {
    return inner_->read(std::move(name));
  }
  asio::awaitable<std::optional<std::filesystem::path>> exists(std::string name) override {
    return inner_->exists(std::move(name));
  }
  asio::awaitable<void> remove(std::string name) override { return inner_->remove(std::move(name)); }
  asio::awaitable<Result<app::IncomingFile>> incoming() override { return inner_->incoming(); }
  asio::awaitable<Result<std::vector<std::string>>> names() override { return inner_->names(); }
  asio::awaitable<void> settle(std::string name) override { return inner_->settle(std::move(name)); }
  asio::awaitable<Result<std::vector<std::string>>> unsettled() override { return inner_->unsettled(); }

 private:
  std::shared_ptr<app::BlobStore> inner_;
  StepHook& hook_;
};

// The fleet state file with the hook after its note ("note") and its save ("state").
class HookedState final : public fleet::FleetStateStore {
 public:
  HookedState(std::filesystem::path path, StepHook& hook) : inner_(std::move(path)), hook_(hook) {}
  Result<df::FleetState> load() override { return inner_.load(); }
  Result<void> save(const df::FleetState& state) override {
    auto done = inner_.save(state);
    hook_.in_job("state");
    return done;
  }
  Result<void> note_act(const df::FleetState& state, std::string_view line) override {
    auto done = inner_.note_act(state, line);
    hook_.in_job("note");
    return done;
  }
  void clear_act() override { inner_.clear_act(); }
  std::optional<std::string> noted_act() override { return inner_.noted_act(); }

 private:
  fleet::JsonFleetState inner_;
  StepHook& hook_;
};

asio::awaitable<bool> ended(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// The loop of a case: operations run on it as threads of their own, which the hook's signal cancels.
class Loop {
 public:
  template <class T>
  struct Run {
    std::optional<T> value;
    bool cut = false;  // ended by the cancellation
    bool done() const { return value || cut; }
  };

  // Starts the operation under the hook's signal; the result lives beside it.
  template <class T>
  std::shared_ptr<Run<T>> start(asio::awaitable<T> op, asio::cancellation_signal* signal) {
    auto out = std::make_shared<Run<T>>();
    auto body = [out, op = std::move(op)]() mutable -> asio::awaitable<void> {
      out->value.emplace(co_await std::move(op));
    };
    auto ended = [out](std::exception_ptr e) {
      if (e) out->cut = true;
    };
    if (signal) {
      asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(signal->slot(), std::move(ended)));
    } else {
      asio::co_spawn(io, std::move(body), std::move(ended));
    }
    return out;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    auto out = start(std::move(op), nullptr);
    EXPECT_TRUE(drive([&] { return out->done(); })) << "the operation did not finish";
    if (!out->value) throw std::runtime_error("the operation was cut");
    return std::move(*out->value);
  }
  bool drive(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return drive_loop(io, done, limit);
  }
  // Runs the loop until nothing is ready on it and no blocking job runs (the clean-up tasks of a cut included).
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      io.restart();
      if (io.poll() > 0) continue;
      if (!async::wait_for_blocking_jobs(std::chrono::milliseconds(20))) continue;
      io.restart();
      if (io.poll() == 0) return;
    }
    ADD_FAILURE() << "the loop never settled";
  }

  asio::io_context io;
};

// ---- the chat rows: the direct upload and the relayed upload's claim ----

// The fake bucket (tests/fakes/s3_server.py), reached by the real curl, which checks every signature.
class Bucket {
 public:
  explicit Bucket(asio::io_context& io) {
    async::Command cmd{"python3",
                       {std::string(TAVREL_TEST_FAKES) + "/s3_server.py", objects_.path().string(), "AKID", "SECRET",
                        "ap-northeast-2"},
                       {},
                       {}};
    auto child = async::Child::start(io.get_executor(), cmd);
    if (!child) throw std::runtime_error(child.error().text);
    server_.emplace(std::move(*child));
    auto line = async::block_on(io, server_->read_line());
    if (!line || !*line) throw std::runtime_error("the fake bucket printed no port");
    port_ = **line;
    std::ofstream(home_.path() / "credentials") << "[personal]\naws_access_key_id=AKID\naws_secret_access_key=SECRET\n";
  }
  ~Bucket() {
    if (server_) server_->kill();
  }
  // A relay of a hub that has just started: it remembers no claims.
  adapters::s3_relay::Relay relay(asio::io_context& io, std::shared_ptr<const Clock> clock) const {
    adapters::s3_relay::Relay relay;
    relay.bucket = "bucket";
    relay.credentials_file = home_.path() / "credentials";
    relay.endpoint = adapters::s3_relay::Endpoint{"http", "127.0.0.1:" + port_};
    relay.clock = std::move(clock);
    relay.executor = io.get_executor();
    return relay;
  }
  std::filesystem::path object(const std::string& key) const { return objects_.path() / "bucket" / key; }
  void put(const std::string& key, std::size_t size) {
    std::filesystem::create_directories(object(key).parent_path());
    std::ofstream(object(key), std::ios::binary) << std::string(size, 'x');
  }

 private:
  TempDir objects_, home_;
  std::optional<async::Child> server_;
  std::string port_;
};

// The real clock: presigned URLs must be valid for the fake bucket.
struct WallClock final : Clock {
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A chat service over one store and the blobs folder: opened once for the run that is cut, and once more (over
// the same file or database and folder) as the next start, which removes the bodies without records first.
class ChatRun {
 public:
  ChatRun(Loop& loop, Store store, const std::filesystem::path& dir, const std::string& pg_url, StepHook* hook)
      : loop_(loop) {
    if (store == Store::sqlite) {
      auto opened = adapters::SqliteStore::open(dir / "chat.db", clock_);
      if (!opened) throw std::runtime_error(opened.error().text);
      sqlite_.emplace(std::move(*opened));
      stores = sqlite_->stores(channels_);
    } else {
      auto opened = loop.run(adapters::PgStore::connect(pg_url, std::nullopt, clock_,
                                                        adapters::pg_store::ConnectRetry{.retries = 0}));
      if (!opened) throw std::runtime_error(opened.error().text);
      pg_.emplace(std::move(*opened));
      stores = pg_->stores(channels_);
    }
    auto opened = adapters::FsBlobs::open(dir / "blobs");
    if (!opened) throw std::runtime_error(opened.error().text);
    blobs = *opened;
    if (!hook) {
      auto swept = loop.run(app::remove_unrecorded_bodies(*stores.attachments, *blobs));
      EXPECT_TRUE(swept) << swept.error().text;
    }
    app::ChatServiceDeps deps;
    deps.stores = stores;
    if (hook) deps.stores.attachments = std::make_shared<HookedRecords>(stores.attachments, *hook);
    deps.blobs = hook ? std::shared_ptr<app::BlobStore>(std::make_shared<HookedBodies>(blobs, *hook)) : blobs;
    deps.bus = std::make_shared<adapters::BroadcastBus>(adapters::BroadcastBus::kRingCapacity,
                                                        adapters::BroadcastBus::kKeep);
    deps.engine = std::make_shared<adapters::EchoEngine>(std::chrono::milliseconds(1000), clock_);
    deps.clock = clock_;
    deps.channels = channels_;
    deps.executor = loop.io.get_executor();
    chat = app::ChatService::create(std::move(deps));
  }

  // Every body has its record and every record its body; the stored names, sorted.
  std::vector<std::string> whole_records() {
    auto bodies = loop_.run(blobs->names());
    auto named = loop_.run(stores.attachments->stored_names());
    EXPECT_TRUE(bodies && named);
    if (!bodies || !named) return {};
    std::sort(bodies->begin(), bodies->end());
    std::sort(named->begin(), named->end());
    EXPECT_EQ(*bodies, *named) << "a body without its record, or a record without its body";
    return *named;
  }

  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  std::shared_ptr<app::onboarding::ChannelList> channels_ = std::make_shared<app::onboarding::ChannelList>();
  app::Stores stores;
  std::shared_ptr<adapters::FsBlobs> blobs;
  std::shared_ptr<app::ChatService> chat;

 private:
  Loop& loop_;
  std::optional<adapters::SqliteStore> sqlite_;
  std::optional<adapters::PgStore> pg_;
};

constexpr std::string_view kKey = "tavrel-inbox/0f8fad5b-d9cb-469f-a165-70867728950e";

// One chat route: its request, and what its retry must answer.
struct ChatRow {
  std::string route;
  // The request, once; the text of its answer (an attachment id), or an error.
  std::function<asio::awaitable<Result<std::string>>(ChatRun&, const adapters::s3_relay::Relay&)> call;
  bool keyed = false;  // one key, one attachment
};

asio::awaitable<Result<std::string>> direct_upload(ChatRun& run, const adapters::s3_relay::Relay&) {
  std::string thread = "t1", name = "notes.txt", type = "text/plain", body = "the body of the file";
  auto saved = co_await run.chat->save_upload(std::move(thread), std::move(name), std::move(type), std::move(body));
  if (!saved) co_return fail(saved.error());
  co_return saved->id;
}

asio::awaitable<Result<std::string>> relayed_claim(ChatRun& run, const adapters::s3_relay::Relay& relay) {
  adapters::s3_relay::UploadClaim claim{"t1", std::string(kKey), "big.mov", "video/quicktime"};
  auto answer = co_await adapters::s3_relay::claim_upload(relay, *run.chat, std::move(claim), 1 << 20);
  if (!answer) co_return fail(answer.error());
  auto parsed = json::parse(*answer);
  if (!parsed) co_return fail(Error::internal("unreadable answer"));
  co_return parsed->get("attachments").as_array().at(0).get("id").as_string();
}

const std::vector<ChatRow>& chat_rows() {
  static const std::vector<ChatRow> rows = {
      {"Upload", direct_upload, false},
      {"S3Claim", relayed_claim, true},
  };
  return rows;
}

class ChatRouteCuts : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().store == Store::postgres) {
      TAVREL_REQUIRE_PG();
      database_ = std::make_unique<test::ScratchDatabase>();
      pg_url_ = database_->url();
    }
  }
  const ChatRow& row() const {
    for (const auto& r : chat_rows()) {
      if (r.route == GetParam().route) return r;
    }
    throw std::logic_error("no such row");
  }

  void TearDown() override {
    if (hook_) hook_->let_go();
    loop_.settle();
  }

  TempDir dir_;
  std::unique_ptr<test::ScratchDatabase> database_;
  std::string pg_url_;
  Loop loop_;
  // The case's parts, here so that whatever a failed check left stopped is let go before they go.
  std::unique_ptr<StepHook> hook_;
  std::optional<Bucket> bucket_;
  adapters::s3_relay::Relay first_relay_;
  std::optional<adapters::s3_relay::Relay> next_relay_;
  std::unique_ptr<ChatRun> first_, next_;
};

TEST_P(ChatRouteCuts, TheRecordIsWholeOrAbsentAndTheRetryAnswersAsDocumented) {
  const Case& c = GetParam();
  std::optional<Bucket>& bucket = bucket_;
  adapters::s3_relay::Relay& first_relay = first_relay_;
  if (row().keyed) {
    bucket.emplace(loop_.io);
    bucket->put(std::string(kKey), 4096);
    first_relay = bucket->relay(loop_.io, std::make_shared<WallClock>());
  }
  hook_ = std::make_unique<StepHook>(loop_.io, c);
  StepHook& hook = *hook_;
  first_ = std::make_unique<ChatRun>(loop_, c.store, dir_.path(), pg_url_, &hook);
  auto& first = first_;
  auto cut = loop_.start(row().call(*first, first_relay), &hook.signal());
  ASSERT_TRUE(loop_.drive([&] { return cut->done() || (c.cut == Cut::crash && hook.reached()); }));
  ASSERT_TRUE(hook.reached()) << "the route never came to its step";

  auto& next = next_;
  ChatRun* after = first.get();
  auto& next_relay = next_relay_;
  const adapters::s3_relay::Relay* relay = &first_relay;
  if (c.cut == Cut::crash) {
    // The next start, while the crashed run stays where it stopped.
    next = std::make_unique<ChatRun>(loop_, c.store, dir_.path(), pg_url_, nullptr);
    after = next.get();
    if (bucket) {
      next_relay.emplace(bucket->relay(loop_.io, std::make_shared<WallClock>()));
      relay = &*next_relay;
    }
  } else {
    ASSERT_TRUE(cut->cut) << "the caller's cancellation never reached the route";
    loop_.settle();  // the clean-up of the cut
  }
  const auto left = after->whole_records();
  EXPECT_LE(left.size(), 1u);

  auto retried = loop_.run(row().call(*after, *relay));
  ASSERT_TRUE(retried) << retried.error().text;
  loop_.run(ended(relay->removals->settle()));
  const auto now = after->whole_records();
  if (row().keyed) {
    // The key's one attachment, whichever run stored it; the object has left the bucket.
    ASSERT_EQ(now.size(), 1u);
    auto keyed = loop_.run(after->stores.attachments->by_upload_key(std::string(kKey)));
    ASSERT_TRUE(keyed && *keyed);
    EXPECT_EQ((*keyed)->id, *retried);
    EXPECT_FALSE(std::filesystem::exists(bucket->object(std::string(kKey))));
  } else {
    EXPECT_EQ(now.size(), left.size() + 1);
  }

  if (c.cut == Cut::crash) {
    hook.signal().emit(asio::cancellation_type::terminal);  // the crashed run is let go only now
    EXPECT_TRUE(loop_.drive([&] { return cut->done(); }));
  }
  loop_.settle();
  next.reset();
  first.reset();
  loop_.settle();
}

std::vector<Case> chat_cases() {
  std::vector<Case> out;
  for (const auto& row : chat_rows()) {
    for (Store store : {Store::sqlite, Store::postgres}) {
      for (const char* step : {"body", "record"}) {
        for (Cut cut : {Cut::caller, Cut::crash}) out.push_back(Case{row.route, store, step, cut});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, ChatRouteCuts, ::testing::ValuesIn(chat_cases()), case_name);

// The start's clean-up judges only the bodies left waiting for their record. The folder may have served another
// store before this one (the hub started once with TAVREL_DB_URL set, or once without it): the bodies of that
// store's records are not this start's to remove, whatever this store holds.
TEST(UploadStartCleanUp, RemovesOnlyABodyLeftWaitingForItsRecord) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "first");
  std::filesystem::create_directories(dir.path() / "other");
  Loop loop;
  ChatRun run(loop, Store::sqlite, dir.path() / "first", "", nullptr);
  auto recorded = loop.run(run.chat->save_upload("t1", "kept.txt", "text/plain", "a body with its record"));
  ASSERT_TRUE(recorded) << recorded.error().text;
  // A body whose record a crash kept from being stored.
  ASSERT_TRUE(loop.run(run.blobs->put("0190-left-waiting", "no record")));
  auto other = adapters::SqliteStore::open(dir.path() / "other" / "chat.db", run.clock_);
  ASSERT_TRUE(other) << other.error().text;
  const app::Stores other_stores = other->stores(run.channels_);

  struct Start {
    const char* over;
    app::AttachmentStore& records;
  };
  for (const Start& start : {Start{"another store", *other_stores.attachments},
                             Start{"the upload's store", *run.stores.attachments}}) {
    SCOPED_TRACE(start.over);
    auto swept = loop.run(app::remove_unrecorded_bodies(start.records, *run.blobs));
    ASSERT_TRUE(swept) << swept.error().text;
    auto body = loop.run(run.blobs->read(recorded->stored_name));
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, std::optional<std::string>("a body with its record"));
    EXPECT_EQ(loop.run(run.blobs->exists("0190-left-waiting")), std::nullopt);
    auto noted = loop.run(run.blobs->unsettled());
    ASSERT_TRUE(noted) << noted.error().text;
    EXPECT_EQ(*noted, std::vector<std::string>{});
  }
  loop.settle();
}

// ---- the fleet administration rows ----

// The state every fleet case starts from: an enrolled node, a known node without a line, a grant.
df::FleetState seeded() {
  df::FleetState state;
  state.fabric["n1"] = df::FabricEntry{std::string(64, 'a'), "linux", 1};
  state.labels["n9"] = {{"room", "attic"}};
  state.grants["bob"] = domain::fleet_access::Grant{"bob", domain::fleet_access::Privilege::view, {"*"},
                                                    std::string(64, 'b'), 1};
  return state;
}

using AdminCall = std::function<asio::awaitable<Result<void>>(const app::fleet::AdminService&)>;

template <class T>
Result<void> as_void(const Result<T>& r) {
  if (!r) return fail(r.error());
  return ok();
}

struct FleetRow {
  std::string route;
  std::string verb;  // of its act line
  AdminCall call;
  std::function<bool(const df::FleetState&)> changed;  // whether the state file holds the change
  bool gone_once_kept = false;  // a retry after a kept change is refused not_found (the thing is gone)
};

// An act whose request is one name (a node or a subject).
template <auto Act>
AdminCall on_name(std::string name) {
  return [name](const app::fleet::AdminService& s) -> asio::awaitable<Result<void>> {
    std::string named = name;  // a named local: see the note on the requests below
    co_return co_await (s.*Act)(std::move(named));
  };
}

const std::vector<FleetRow>& fleet_rows() {
  using app::fleet::AdminService;
  static const std::vector<FleetRow> rows = {
      {"Enroll", "enroll",
       [](const AdminService& s) -> asio::awaitable<Result<void>> {
         // Requests are named locals: g++ 12 destroys a braced temporary of a cut co_await expression twice.
         app::fleet::EnrollReq req{"n2", "linux"};
         std::function<bool(std::string_view)> listed = [](std::string_view) { return false; };
         co_return as_void(co_await s.enroll(std::move(req), std::move(listed)));
       },
       [](const df::FleetState& f) { return f.fabric.contains("n2"); }},
      {"Grant", "grant",
       [](const AdminService& s) -> asio::awaitable<Result<void>> {
         app::fleet::GrantReq req;
         req.subject = "alice";
         req.nodes = {"*"};
         co_return as_void(co_await s.grant(std::move(req)));
       },
       [](const df::FleetState& f) { return f.grants.contains("alice"); }},
      {"Label", "label",
       [](const AdminService& s) -> asio::awaitable<Result<void>> {
         app::fleet::LabelReq req{"n1", "room", std::string("kitchen")};
         co_return as_void(co_await s.set_label(std::move(req)));
       },
       [](const df::FleetState& f) { return f.labels.contains("n1") && f.labels.at("n1").contains("room"); }},
      {"Desired", "desired",
       [](const AdminService& s) -> asio::awaitable<Result<void>> {
         std::optional<df::DesiredAttrs> attrs = df::DesiredAttrs{{"version", json::Value("1.2")}};
         std::string node = "n1";
         co_return co_await s.put_desired(std::move(node), std::move(attrs));
       },
       [](const df::FleetState& f) { return f.desired.contains("n1"); }},
      {"Decommission", "decommission", on_name<&AdminService::decommission>("n1"),
       [](const df::FleetState& f) { return !f.fabric.contains("n1"); }, true},
      {"Forget", "forget", on_name<&AdminService::forget>("n9"),
       [](const df::FleetState& f) { return !f.labels.contains("n9"); }, true},
      {"Revoke", "revoke", on_name<&AdminService::revoke>("bob"),
       [](const df::FleetState& f) { return !f.grants.contains("bob"); }, true},
      {"Cordon", "cordon",
       [](const AdminService& s) -> asio::awaitable<Result<void>> {
         std::string node = "n1";
         std::string taint = "maintenance";
         co_return as_void(co_await s.cordon(std::move(node), std::move(taint), true));
       },
       [](const df::FleetState& f) { return f.held.contains("n1"); }},
      {"Drain", "drain",
       [](const AdminService& s) -> asio::awaitable<Result<void>> {
         app::fleet::DrainReq req{"n1", std::uint64_t{0}};
         co_return as_void(co_await s.drain(std::move(req)));
       },
       [](const df::FleetState& f) { return f.held.contains("n1"); }},
  };
  return rows;
}

// The act lines of a verb in one log.
std::size_t lines_of(const std::filesystem::path& log, std::string_view verb) {
  std::size_t n = 0;
  auto text = read_whole_file(log);
  if (!text) return 0;
  for (const auto& entry : fleet::last_entries(*text, 1'000'000, std::nullopt)) {
    if (entry.text_member("verb") == verb) ++n;
  }
  return n;
}

df::FleetState on_disk_of(const std::filesystem::path& state_path) {
  return fleet::JsonFleetState(state_path).load().value();
}

// A fleet hub with its audit log over the data folder, as the hub assembles them (the next start mends a noted
// line first).
struct FleetRun {
  FleetRun(const std::filesystem::path& dir, std::shared_ptr<fleet::FleetStateStore> store,
           fleet::AuditHooks hooks = {}) {
    hub = fleet::FleetHub::open(std::move(store), fleet::FleetTiming{}).value();
    audit = std::make_shared<fleet::AuditLog>(dir / "fleet-audit.jsonl", clock, fleet::DenialBounds{},
                                              std::move(hooks));
    hub->mend_noted_act(*audit);
  }
  app::fleet::AdminService admin() const {
    return app::fleet::AdminService(fleet::admin_ports(hub, audit, clock));
  }
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<fleet::FleetHub> hub;
  std::shared_ptr<fleet::AuditLog> audit;
};

class FleetRouteCuts : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fleet::JsonFleetState(state_path()).save(seeded()));
  }
  const FleetRow& row() const {
    for (const auto& r : fleet_rows()) {
      if (r.route == GetParam().route) return r;
    }
    throw std::logic_error("no such row");
  }
  std::filesystem::path state_path() const { return dir_.path() / "fleet-state.json"; }
  df::FleetState on_disk() const { return on_disk_of(state_path()); }
  // Kept only with its line, in both logs, and no note left over.
  void expect_kept_with_lines(std::size_t kept) {
    EXPECT_EQ(lines_of(dir_.path() / "fleet-audit-acts.jsonl", row().verb), kept);
    EXPECT_EQ(lines_of(dir_.path() / "fleet-audit.jsonl", row().verb), kept);
    EXPECT_FALSE(std::filesystem::exists(fleet::JsonFleetState(state_path()).note_path()));
  }

  void TearDown() override {
    if (hook_) hook_->let_go();
    loop_.settle();
  }

  TempDir dir_;
  Loop loop_;
  std::unique_ptr<StepHook> hook_;
  std::unique_ptr<FleetRun> first_, next_;
  std::optional<app::fleet::AdminService> admin_, retry_admin_;
};

TEST_P(FleetRouteCuts, TheChangeIsKeptOnlyWithItsActLineAndTheRetryAnswersAsDocumented) {
  const Case& c = GetParam();
  hook_ = std::make_unique<StepHook>(loop_.io, c);
  StepHook& hook = *hook_;
  fleet::AuditHooks hooks;
  hooks.write_pause = [&hook] { hook.in_job("line"); };
  first_ = std::make_unique<FleetRun>(dir_.path(), std::make_shared<HookedState>(state_path(), hook), hooks);
  auto& first = first_;
  admin_.emplace(first->admin());
  auto& admin = *admin_;
  auto cut = loop_.start(row().call(admin), &hook.signal());
  ASSERT_TRUE(loop_.drive([&] { return cut->done() || (c.cut == Cut::crash && hook.reached()); }));
  ASSERT_TRUE(hook.reached()) << "the act never came to its step";

  auto& next = next_;
  FleetRun* after = first.get();
  if (c.cut == Cut::crash) {
    next = std::make_unique<FleetRun>(dir_.path(), std::make_shared<fleet::JsonFleetState>(state_path()));
    after = next.get();
  } else {
    ASSERT_TRUE(cut->cut) << "the caller's cancellation never reached the act";
    loop_.settle();
  }
  const bool kept = row().changed(on_disk());
  // A crash before the state's save keeps nothing; one after it keeps the change, and the start writes its line.
  if (c.cut == Cut::crash) {
    EXPECT_EQ(kept, c.step != "note");
  }
  expect_kept_with_lines(kept ? 1 : 0);
  EXPECT_EQ(after->hub->lock_state()->fleet, on_disk()) << "what the hub holds is what the next start finds";

  retry_admin_.emplace(after->admin());
  auto retried = loop_.run(row().call(*retry_admin_));
  if (kept && row().gone_once_kept) {
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind, ErrorKind::not_found);
    expect_kept_with_lines(1);
  } else {
    ASSERT_TRUE(retried) << retried.error().text;
    expect_kept_with_lines(row().gone_once_kept ? 1 : (kept ? 2 : 1));
  }
  EXPECT_TRUE(row().changed(on_disk()));

  if (c.cut == Cut::crash) {
    hook.release();
    EXPECT_TRUE(loop_.drive([&] { return cut->done(); }));
  }
  loop_.settle();
}

std::vector<Case> fleet_cases() {
  std::vector<Case> out;
  for (const auto& row : fleet_rows()) {
    for (const char* step : {"note", "state", "line"}) {
      for (Cut cut : {Cut::caller, Cut::crash}) out.push_back(Case{row.route, Store::files, step, cut});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, FleetRouteCuts, ::testing::ValuesIn(fleet_cases()), case_name);

// A caller that goes just as the turn of the write is handed to it (another act held it) is refused before its
// write begins: its change goes back from the live tables, so no later write keeps it without its line.
TEST(FleetActTurn, ACallerGoneAsItsTurnComesLeavesNoChangeBehind) {
  for (const auto& row : fleet_rows()) {
    SCOPED_TRACE(row.route);
    TempDir dir;
    const auto state_path = dir.path() / "fleet-state.json";
    ASSERT_TRUE(fleet::JsonFleetState(state_path).save(seeded()));
    Loop loop;
    // The first act (a label of another node) holds the turn, parked after its note.
    StepHook hook(loop.io, Case{"Label", Store::files, "note", Cut::crash});
    FleetRun run(dir.path(), std::make_shared<HookedState>(state_path, hook));
    auto admin = run.admin();
    auto holder = [&admin]() -> asio::awaitable<Result<void>> {
      app::fleet::LabelReq req{"other", "room", std::string("hall")};
      co_return as_void(co_await admin.set_label(std::move(req)));
    };
    asio::cancellation_signal gone;
    bool held_done = false;
    // The caller goes as the holder ends: the turn has been handed over, its waiter not yet resumed.
    asio::co_spawn(loop.io, holder(), [&](std::exception_ptr, Result<void>) {
      held_done = true;
      gone.emit(asio::cancellation_type::terminal);
    });
    ASSERT_TRUE(loop.drive([&] { return hook.reached(); }));
    auto cut = loop.start(row.call(admin), &gone);
    loop.io.restart();
    loop.io.poll();  // the act is queued for the turn
    ASSERT_FALSE(cut->done());
    hook.release();
    ASSERT_TRUE(loop.drive([&] { return held_done && cut->done(); }));
    EXPECT_TRUE(cut->cut);
    loop.settle();
    EXPECT_FALSE(row.changed(on_disk_of(state_path)));
    EXPECT_EQ(run.hub->lock_state()->fleet, on_disk_of(state_path)) << "a change held that no write kept";
    const std::size_t holders_lines = row.verb == "label" ? 1 : 0;
    EXPECT_EQ(lines_of(dir.path() / "fleet-audit-acts.jsonl", row.verb), holders_lines);
    // The next act's write keeps only its own change.
    auto next = loop.run(holder());
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_FALSE(row.changed(on_disk_of(state_path)));
    loop.settle();
  }
}

// An act line that cannot be written fails the act: the state file, the tables and the logs stay as they were.
// Either log refusing the line: the other keeps no line of the act either.
TEST(FleetActLine, AFailedWriteOfTheActsLogFailsTheActAndPutsTheStateBack) {
  for (const char* refusing : {"fleet-audit-acts.jsonl", "fleet-audit.jsonl"}) {
    SCOPED_TRACE(refusing);
    TempDir dir;
    const auto state_path = dir.path() / "fleet-state.json";
    ASSERT_TRUE(fleet::JsonFleetState(state_path).save(seeded()));
    const std::string before = read_whole_file(state_path).value();
    // A folder where that log would be: no line can be appended to it.
    std::filesystem::create_directory(dir.path() / refusing);
    Loop loop;
    FleetRun run(dir.path(), std::make_shared<fleet::JsonFleetState>(state_path));
    auto admin = run.admin();
    for (const auto& row : fleet_rows()) {
      auto done = loop.run(row.call(admin));
      ASSERT_FALSE(done) << row.route;
      EXPECT_EQ(done.error().kind, ErrorKind::internal) << row.route;
      EXPECT_EQ(read_whole_file(state_path).value(), before) << row.route;
      EXPECT_EQ(run.hub->lock_state()->fleet, seeded()) << row.route;
      for (const char* log : {"fleet-audit-acts.jsonl", "fleet-audit.jsonl"}) {
        if (std::filesystem::is_regular_file(dir.path() / log)) {
          EXPECT_EQ(lines_of(dir.path() / log, row.verb), 0u) << row.route << " in " << log;
        }
      }
    }
    EXPECT_FALSE(std::filesystem::exists(fleet::JsonFleetState(state_path).note_path()));
    loop.settle();
  }
}

}  // namespace
}  // namespace tavrel::testing
