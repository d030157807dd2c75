#include "adapters/api/chat_hub_fixture.hpp"

#include "adapters/http/own_user.hpp"
#include "adapters/engines/echo_engine.hpp"
#include "adapters/blobs/fs_blobs.hpp"
#include "adapters/sqlite/store.hpp"
#include "support/drive_loop.hpp"
#include "adapters/http/etag.hpp"

namespace tavrel::testing {

namespace http = adapters::http;

namespace {

using app::cards::Card;
using app::cards::CardLearning;
using app::cards::DeckHold;

// The write, counted in `version` once its frame has ended, however it ends (as app::counting_writes counts).
template <class T>
boost::asio::awaitable<T> counted(std::shared_ptr<app::WriteVersion> version, boost::asio::awaitable<T> write) {
  struct Bump {
    app::WriteVersion& version;
    ~Bump() { version.bump(); }
  } bump{*version};
  co_return co_await std::move(write);
}

// A port whose writes are counted: reads go to `inner_` as they are, writes through `count`.
template <class Port>
class Counted : public Port {
 public:
  Counted(std::shared_ptr<Port> inner, std::shared_ptr<app::WriteVersion> version)
      : inner_(std::move(inner)), version_(std::move(version)) {}

 protected:
  template <class T>
  boost::asio::awaitable<T> count(boost::asio::awaitable<T> write) const {
    return counted(version_, std::move(write));
  }

  std::shared_ptr<Port> inner_;
  std::shared_ptr<app::WriteVersion> version_;
};

class CountedPrefs final : public Counted<app::PrefsStore> {
 public:
  using Counted::Counted;

  Op<std::optional<std::string>> get(std::string key) override { return inner_->get(std::move(key)); }
  Op<void> put(std::string key, std::string value) override {
    return count(inner_->put(std::move(key), std::move(value)));
  }
  Op<std::optional<app::PrefValue>> get_rev(std::string key) override { return inner_->get_rev(std::move(key)); }
  Op<app::RevWrite> put_if_rev(std::string key, std::string value, std::optional<std::int64_t> expected) override {
    return count(inner_->put_if_rev(std::move(key), std::move(value), expected));
  }
};

class CountedQueue final : public Counted<app::QueueStore> {
 public:
  using Counted::Counted;

  Op<void> push(domain::Queued item) override { return count(inner_->push(std::move(item))); }
  Op<std::vector<domain::Queued>> list(std::string thread_id) override { return inner_->list(std::move(thread_id)); }
  Op<bool> remove(std::string thread_id, std::string item_id) override {
    return count(inner_->remove(std::move(thread_id), std::move(item_id)));
  }
  Op<std::vector<domain::Queued>> drain(std::string thread_id) override {
    return count(inner_->drain(std::move(thread_id)));
  }
  Op<std::vector<std::string>> threads_with_queue() override { return inner_->threads_with_queue(); }
  Op<std::optional<domain::ClientSend>> claim_client_send(std::string client_id, std::int64_t now_ms) override {
    return count(inner_->claim_client_send(std::move(client_id), now_ms));
  }
  Op<void> record_client_send(std::string client_id, domain::ClientSend sent) override {
    return count(inner_->record_client_send(std::move(client_id), std::move(sent)));
  }
  Op<void> forget_client_send(std::string client_id) override {
    return count(inner_->forget_client_send(std::move(client_id)));
  }
};

// One hold of a counted deck: the inner hold's file work, each save counted.
class CountedFiles final : public DeckHold::Files {
 public:
  CountedFiles(DeckHold inner, std::shared_ptr<app::WriteVersion> version)
      : inner_(std::move(inner)), version_(std::move(version)) {}

  boost::asio::awaitable<Result<void>> save(const std::vector<Card>& cards) override {
    inner_.cards = cards;
    return counted(version_, inner_.save());
  }
  boost::asio::awaitable<CardLearning> load_learning(std::int64_t) override { return inner_.load_learning(); }
  boost::asio::awaitable<Result<void>> save_learning(CardLearning learning) override {
    return counted(version_, inner_.save_learning(std::move(learning)));
  }
  void release() override { inner_.release(); }

 private:
  DeckHold inner_;
  std::shared_ptr<app::WriteVersion> version_;
};

class CountedDeck final : public Counted<app::cards::DeckStore> {
 public:
  using Counted::Counted;

  boost::asio::awaitable<Result<DeckHold>> hold() override {
    auto held = co_await inner_->hold();
    if (!held) co_return fail(std::move(held.error()));
    std::vector<Card> cards = held->cards;
    const std::int64_t now_ms = held->now_ms;
    co_return DeckHold(std::move(cards), now_ms, std::make_unique<CountedFiles>(std::move(*held), version_));
  }
  boost::asio::awaitable<Result<std::vector<Card>>> load_cards() override { return inner_->load_cards(); }
  boost::asio::awaitable<CardLearning> load_learning() override { return inner_->load_learning(); }
};

// The stores with every write counted in `version`: the thread, message and attachment stores as
// app::counting_writes counts them, the preference and queue stores beside them.
app::Stores counting_every_write(app::Stores stores, const std::shared_ptr<app::WriteVersion>& version) {
  stores = app::counting_writes(std::move(stores), version);
  stores.prefs = std::make_shared<CountedPrefs>(std::move(stores.prefs), version);
  stores.queue = std::make_shared<CountedQueue>(std::move(stores.queue), version);
  return stores;
}

}  // namespace

ChatHub::ChatHub(HubPlace place) : root(place.data ? *place.data : dir.path()) {
  if (place.store == HubStore::sqlite) {
    auto store = adapters::SqliteStore::open(root / "chat.db", clock);
    if (!store) throw std::runtime_error(store.error().text);
    uncounted = store->stores(channels);
  } else {
    if (place.pg_url.empty()) {
      database = std::make_unique<test::ScratchDatabase>();
      place.pg_url = database->url();
    }
    auto store = run(adapters::PgStore::connect(place.pg_url, std::nullopt, std::make_shared<async::SystemClock>(),
                                                adapters::pg_store::ConnectRetry{.retries = 0}));
    if (!store) throw std::runtime_error(store.error().text);
    pg.emplace(std::move(*store));
    uncounted = pg->stores(channels);
  }
  auto blobs = adapters::FsBlobs::open(root / "blobs");
  if (!blobs) throw std::runtime_error(blobs.error().text);
  bus = std::make_shared<adapters::BroadcastBus>(adapters::BroadcastBus::kRingCapacity, adapters::BroadcastBus::kKeep);

  app::ChatServiceDeps deps;
  writes = std::make_shared<app::WriteVersion>();
  stores = app::counting_writes(counting_every_write(uncounted, all_writes), writes);
  deps.stores = stores;
  deps.blobs = *blobs;
  deps.bus = bus;
  deps.engine = std::make_shared<adapters::EchoEngine>(std::chrono::milliseconds(kEngineStepMs), engine_clock);
  deps.clock = clock;
  deps.channels = channels;
  deps.executor = io.get_executor();
  chat = app::ChatService::create(std::move(deps));

  state.hub_token = std::string(kHubToken);
  state.engine_name = "echo";
  state.chat = chat;
  state.channels = channels;
  state.list_etags = std::make_shared<adapters::http::ListEtags>(writes);
  state.data_dir = root;
  state.profile_file = root / "profile.json";
  state.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

ChatHub::~ChatHub() {
  finish_turns();
  state = adapters::http_api::ApiState(clock);
  chat.reset();
  bus.reset();  // streams still open end with it
  // Work still out on the blocking pool (the turn of a queued message being opened after the last one ended, a
  // write behind) completes on this loop: run the loop until no work is left on it, so that nothing completes on a
  // loop that is gone. Bounded, in case a test leaves something running for good.
  io.restart();
  EXPECT_TRUE(drive([this] { return io.stopped(); })) << "work was still running on the hub's loop when the test ended";
  settle();
  uncounted = {};
  stores = {};
  pg.reset();
}

std::shared_ptr<app::cards::DeckStore> ChatHub::count_deck(std::shared_ptr<app::cards::DeckStore> deck) const {
  return std::make_shared<CountedDeck>(std::move(deck), all_writes);
}

bool ChatHub::drive(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return drive_loop(io, done, limit);
}

void ChatHub::settle() {
  for (int guard = 0; guard < 100'000; ++guard) {
    io.restart();
    if (io.poll() == 0) break;
  }
}

void ChatHub::finish_turns() {
  if (!chat) return;
  // A turn that is being started is not in the running table yet, and the finish of a turn writes its last
  // rows after its entry is gone: done once no turn has run for a while.
  auto quiet_since = std::chrono::steady_clock::now();
  drive([&] {
    const auto now = std::chrono::steady_clock::now();
    if (!chat->running_threads().empty()) {
      engine_clock->advance(kEngineStepMs);
      quiet_since = now;
      return false;
    }
    return now - quiet_since >= std::chrono::milliseconds(40);
  });
}

Answer ChatHub::call(std::string method, std::string target, std::string body,
                     std::vector<std::pair<std::string, std::string>> headers, bool token) {
  http::Request req = request(std::move(method), std::move(target), std::move(body), std::move(headers), token);
  const http::Router routes = adapters::http_api::api_routes(std::make_shared<const adapters::http_api::ApiState>(state));
  return answer_of(run(routes.dispatch(req)));
}

Answer ChatHub::answer_of(http::Response response) {
  Answer a;
  a.status = response.status;
  a.body = std::string(response.body.bytes());
  if (auto parsed = json::parse(a.body)) a.json = std::move(*parsed);
  a.response = std::move(response);
  return a;
}

http::Request ChatHub::request(std::string method, std::string target, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers, bool token) const {
  http::Request req;
  req.method = std::move(method);
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  if (token) req.headers.add("authorization", "Bearer " + std::string(kHubToken));
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  req.peer = "127.0.0.1";
  from_own_user(req);
  return req;
}

std::optional<std::string> ChatHub::next_chunk(http::EventStream& stream, std::chrono::milliseconds limit) {
  std::optional<std::optional<std::string>> got;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got.emplace(co_await stream.next()); }, boost::asio::detached);
  if (!drive([&] { return got.has_value(); }, limit)) {
    // Nothing came: end the wait so that the reader does not outlive this call.
    stream.close();
    drive([&] { return got.has_value(); });
    return std::nullopt;
  }
  return std::move(*got);
}

}  // namespace tavrel::testing
