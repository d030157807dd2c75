#include "app/chat/pipeline_fixture.hpp"

#include <mutex>


namespace tavrel::testing {

std::size_t count_lines(const LogCapture& logs, std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto& l : logs.lines()) {
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

Pipeline::Pipeline(PipelineOptions opt) {
  clock = std::make_shared<ManualClock>(ioc.get_executor(), opt.start_ms);
  db = mem.db;
  bus = std::make_shared<RecordingBus>();
  engine = std::make_shared<ScriptedEngine>(ioc.get_executor());
  engine->opens_turns = opt.engine_opens_turns;
  app::ChatServiceDeps deps;
  deps.compact_window = opt.compact_window;
  deps.rollover_pct = opt.rollover_pct;
  deps.stores = mem.stores;
  deps.blobs = mem.blobs;
  deps.bus = bus;
  deps.engine = engine;
  deps.clock = clock;
  deps.channels = mem.channels;
  if (opt.side_models) {
    titler = std::make_shared<FakeTitler>();
    suggester = std::make_shared<FakeSuggester>();
    recapper = std::make_shared<FakeRecapper>();
    link_titles = std::make_shared<FakeLinkTitles>();
    deps.side = app::SideModels{titler, suggester, recapper, link_titles};
  }
  deps.executor = ioc.get_executor();
  if (opt.hold_closes) deps.timings = app::hold_closes(std::move(deps.timings));
  svc = app::ChatService::create(std::move(deps));
}

Pipeline::~Pipeline() {
  svc.reset();
  // Let aborted and finished tasks unwind before the io_context goes.
  settle();
}

void Pipeline::drive(const std::function<bool()>& done) {
  for (int guard = 0; guard < 1'000'000 && !done(); ++guard) {
    ioc.restart();
    if (ioc.poll_one() == 0) break;
  }
}

void Pipeline::settle() {
  for (int guard = 0; guard < 1'000'000; ++guard) {
    ioc.restart();
    if (ioc.poll() == 0) break;
  }
}

void Pipeline::run_void(boost::asio::awaitable<void> a) {
  bool done = false;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    co_await std::move(a);
    done = true;
  }, boost::asio::detached);
  drive([&] { return done; });
  EXPECT_TRUE(done) << "the operation did not finish";
  settle();
}

app::SendRequest Pipeline::send_request(std::optional<std::string> thread_id, std::string text, bool queue,
                                        std::optional<std::string> client_id) {
  app::SendRequest req;
  req.thread_id = std::move(thread_id);
  req.text = std::move(text);
  req.queue = queue;
  req.client_id = std::move(client_id);
  return req;
}

Result<app::SendOutcome> Pipeline::send(std::optional<std::string> thread_id, std::string text, bool queue,
                                        std::optional<std::string> client_id) {
  return run(svc->send(send_request(std::move(thread_id), std::move(text), queue, std::move(client_id))));
}

const app::Sent& Pipeline::sent(const Result<app::SendOutcome>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  static const app::Sent empty{};
  if (!r) return empty;
  auto* s = std::get_if<app::Sent>(&*r);
  EXPECT_NE(s, nullptr) << "not a sent outcome";
  return s ? *s : empty;
}

}  // namespace tavrel::testing
