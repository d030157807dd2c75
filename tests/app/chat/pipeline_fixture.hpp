#pragma once
// A chat service over in-memory stores, a recording bus, a scripted engine and a manual clock, on a
// single-threaded io_context the test drives by hand.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/chat/service.hpp"
#include "app/fakes/fake_engine.hpp"
#include "app/fakes/fake_side_models.hpp"
#include "app/fakes/manual_clock.hpp"
#include "app/fakes/memory_stores.hpp"
#include "app/fakes/recording_bus.hpp"
#include "support/log_capture.hpp"

namespace tavrel::testing {

// Captured log lines that contain every one of the given texts.
std::size_t count_lines(const LogCapture& logs, std::initializer_list<std::string_view> parts);

struct PipelineOptions {
  bool side_models = false;
  std::optional<std::uint64_t> compact_window;
  std::uint8_t rollover_pct = 100;
  std::int64_t start_ms = 1'700'000'000'000;
  bool engine_opens_turns = false;
  bool hold_closes = false;  // the timings of the hook that holds refused closes (app::hold_closes)
};

class Pipeline {
 public:
  explicit Pipeline(PipelineOptions opt = {});
  ~Pipeline();

  boost::asio::io_context ioc;
  std::shared_ptr<ManualClock> clock;
  MemoryStores mem;
  std::shared_ptr<MemoryDb> db;
  std::shared_ptr<RecordingBus> bus;
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<FakeTitler> titler;
  std::shared_ptr<FakeSuggester> suggester;
  std::shared_ptr<FakeRecapper> recapper;
  std::shared_ptr<FakeLinkTitles> link_titles;
  std::shared_ptr<app::ChatService> svc;

  // Starts the coroutine without running anything yet; its result turns up in the slot once it has ended. The
  // result lives beside the coroutine (see ChatHub::run): one that outlasts a drive completes later safely.
  template <class T>
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        ioc, [out, a = std::move(a)]() mutable -> boost::asio::awaitable<void> { out->emplace(co_await std::move(a)); },
        boost::asio::detached);
    return out;
  }
  // Runs the coroutine to its end (other tasks run meanwhile), then lets everything ready run.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto out = start(std::move(a));
    drive([&] { return out->has_value(); });
    if (!out->has_value()) throw std::runtime_error("the operation did not finish");
    settle();
    return std::move(**out);
  }
  void run_void(boost::asio::awaitable<void> a);
  // Runs handlers until nothing is ready.
  void settle();
  // Moves the manual clock and lets woken tasks run.
  void advance(std::int64_t ms) {
    clock->advance(ms);
    settle();
  }
  // The request of a message sent as the API would send it.
  static app::SendRequest send_request(std::optional<std::string> thread_id, std::string text, bool queue = false,
                                       std::optional<std::string> client_id = std::nullopt);
  // Sends a message (as the API would) and returns the outcome.
  Result<app::SendOutcome> send(std::optional<std::string> thread_id, std::string text, bool queue = false,
                                std::optional<std::string> client_id = std::nullopt);
  // The agent message of a Sent outcome.
  static const app::Sent& sent(const Result<app::SendOutcome>& r);

  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (auto& e : bus->events())
      if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }

 private:
  void drive(const std::function<bool()>& done);
};

}  // namespace tavrel::testing
