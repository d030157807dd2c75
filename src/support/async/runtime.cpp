#include "support/async/runtime.hpp"

#include <algorithm>

#include "support/async/blocking.hpp"
#include "support/async/task.hpp"
#include "support/core/log.hpp"

namespace tavrel::async {

namespace {
constexpr std::string_view kTarget = "tavrel_server::support::async::runtime";

unsigned pick_threads(unsigned requested) {
  if (requested > 0) return requested;
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::SideLoop::SideLoop() : io(1), work(io.get_executor()) {
  // Its tasks need no strands: it has one thread.
  mark_one_thread(io);
}

Runtime::Runtime(unsigned threads, unsigned side_loops, RuntimeHooks hooks)
    : threads_(pick_threads(threads)),
      hooks_(std::move(hooks)),
      io_(static_cast<int>(threads_)),
      work_(io_.get_executor()) {
  side_.reserve(side_loops);
  for (unsigned i = 0; i < side_loops; ++i) side_.push_back(std::make_unique<SideLoop>());
  if (hooks_.hand_back) {
    // Each loop keeps the step with its own pool calls, and it goes with the loop.
    boost::asio::make_service<LoopPoolCalls>(io_, hooks_.hand_back);
    for (auto& s : side_) boost::asio::make_service<LoopPoolCalls>(s->io, hooks_.hand_back);
  }
}

Runtime::~Runtime() {
  stop();
  join();
  // No pool job may hand a result to a loop destroyed under it.
  end_pool_calls_of(io_, hooks_.pool_calls_wait);
  for (auto& s : side_) end_pool_calls_of(s->io, hooks_.pool_calls_wait);
  wait_for_hand_backs();
}

boost::asio::thread_pool& Runtime::blocking() { return blocking_pool(); }

std::vector<boost::asio::any_io_executor> Runtime::side_loops() const {
  std::vector<boost::asio::any_io_executor> out;
  out.reserve(side_.size());
  for (const auto& s : side_) out.push_back(s->io.get_executor());
  return out;
}

namespace {
thread_local std::optional<boost::asio::any_io_executor> running_loop;
}  // namespace

std::optional<boost::asio::any_io_executor> this_thread_loop() { return running_loop; }

LoopThreadMark::LoopThreadMark(boost::asio::any_io_executor ex) : previous_(std::move(running_loop)) {
  running_loop = std::move(ex);
}

LoopThreadMark::~LoopThreadMark() { running_loop = std::move(previous_); }

void Runtime::loop(boost::asio::io_context& io) {
  LoopThreadMark mark(io.get_executor());
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error(kTarget, "처리기에서 예외가 새어 나왔다", {{"error", e.what()}});
    } catch (...) {
      log::error(kTarget, "처리기에서 알 수 없는 예외가 새어 나왔다");
    }
  }
}

void Runtime::start_side_loops(std::vector<std::thread>& into) {
  for (auto& s : side_) into.emplace_back([io = &s->io] { loop(*io); });
}

void Runtime::run() {
  std::vector<std::thread> extra;
  extra.reserve(threads_ - 1 + side_.size());
  for (unsigned i = 1; i < threads_; ++i) extra.emplace_back([this] { loop(io_); });
  start_side_loops(extra);
  loop(io_);
  for (auto& t : extra) t.join();
}

void Runtime::start() {
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { loop(io_); });
  start_side_loops(workers_);
}

void Runtime::stop() {
  io_.stop();
  for (auto& s : side_) s->io.stop();
}

void Runtime::join() {
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    // A loop thread cannot wait for itself; it leaves once the loop stops.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  workers_.clear();
}

}  // namespace tavrel::async
