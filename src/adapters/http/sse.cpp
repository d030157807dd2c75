#include "adapters/http/sse.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async/task.hpp"

namespace tavrel::adapters::http {
namespace asio = boost::asio;
using Chunk = std::shared_ptr<const std::string>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;
using SteadyClock = std::chrono::steady_clock;

std::string encode_sse(const SseEvent& event) {
  std::string out;
  out.reserve(event.event.size() + event.data.size() + 32);
  out += "event: ";
  out += event.event;
  out += '\n';
  std::string_view data = event.data;
  // The first CR or LF; a plain scan (find_first_of with a set calls memchr once per byte of the data).
  const auto line_break = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' || s[i] == '\n') return i;
    }
    return std::string_view::npos;
  };
  for (;;) {
    auto br = line_break(data);
    out += "data: ";
    out += data.substr(0, br);
    out += '\n';
    if (br == std::string_view::npos) break;
    std::size_t skip = (data[br] == '\r' && br + 1 < data.size() && data[br + 1] == '\n') ? 2 : 1;
    data.remove_prefix(br + skip);
  }
  if (event.id) {
    out += "id: ";
    out += *event.id;
    out += '\n';
  }
  out += '\n';
  return out;
}

std::string sse_comment(std::string_view text) {
  std::string out = ": ";
  out += text;
  out += "\n\n";
  return out;
}

struct EventStream::Impl {
  Impl(asio::any_io_executor ex, std::size_t capacity) : executor(ex), channel(ex, capacity) {}
  asio::any_io_executor executor;
  Channel channel;
  std::atomic<bool> closed{false};
  bool ended = false;  // reader strand only: the end was met while joining waiting chunks
  std::atomic<SteadyClock::rep> last_activity{SteadyClock::now().time_since_epoch().count()};
  asio::steady_timer* keep_alive_timer = nullptr;  // reader strand only
};

EventStream::EventStream(asio::any_io_executor executor, std::size_t capacity)
    : impl_(std::make_unique<Impl>(executor, capacity)) {}

EventStream::~EventStream() = default;

asio::awaitable<bool> EventStream::send(std::string chunk) {
  co_return co_await send(std::make_shared<const std::string>(std::move(chunk)));
}

asio::awaitable<bool> EventStream::send(Chunk chunk) {
  if (impl_->closed) co_return false;
  auto [ec] = co_await impl_->channel.async_send(boost::system::error_code{}, std::move(chunk),
                                                 asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void EventStream::finish() {
  if (impl_->closed || !impl_->channel.is_open()) return;
  if (impl_->channel.try_send(asio::error::eof, Chunk())) return;
  // The queue is full: deliver the end once the reader has made room.
  async::Task::spawn(
      impl_->executor,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->impl_->channel.async_send(asio::error::eof, Chunk(),
                                                 asio::as_tuple(asio::use_awaitable));
      },
      "event stream end");
}

asio::awaitable<std::optional<std::string>> EventStream::next() {
  if (impl_->closed || impl_->ended) co_return std::nullopt;
  auto [ec, chunk] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  impl_->last_activity = SteadyClock::now().time_since_epoch().count();
  std::string out = chunk ? *chunk : std::string();
  // Whatever else is already waiting goes along in the same write.
  bool more = true;
  while (more && !impl_->ended) {
    more = impl_->channel.try_receive([&](boost::system::error_code e, Chunk c) {
      if (e) {
        impl_->ended = true;
      } else if (c) {
        out += *c;
      }
    });
  }
  co_return std::optional<std::string>(std::move(out));
}

void EventStream::close() {
  if (impl_->closed.exchange(true)) return;
  impl_->channel.cancel();
  impl_->channel.close();
  if (impl_->keep_alive_timer) impl_->keep_alive_timer->cancel();
}

asio::awaitable<void> EventStream::keep_alive(std::chrono::milliseconds every, std::string chunk) {
  auto self = shared_from_this();
  if (every.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Chunk keep_alive_chunk = std::make_shared<const std::string>(std::move(chunk));
  impl_->keep_alive_timer = &timer;
  // However it ends (an abort throws out of the wait), close() must not reach the timer afterwards.
  struct Forget {
    Impl& impl;
    ~Forget() { impl.keep_alive_timer = nullptr; }
  } forget{*impl_};
  while (!impl_->closed) {
    auto last = SteadyClock::time_point(SteadyClock::duration(impl_->last_activity.load()));
    timer.expires_at(last + every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (impl_->closed) break;
    auto now = SteadyClock::now();
    last = SteadyClock::time_point(SteadyClock::duration(impl_->last_activity.load()));
    if (now - last >= every) {
      // A full queue means the client is behind anyway; the keep-alive is then not needed.
      impl_->channel.try_send(boost::system::error_code{}, keep_alive_chunk);
      impl_->last_activity = now.time_since_epoch().count();
    }
  }
}

Response sse_answer(std::shared_ptr<EventStream> stream, std::chrono::milliseconds keep_alive,
                    std::string_view keep_alive_text) {
  Response res;
  res.status = 200;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  res.body = Body(StreamBody{std::move(stream), keep_alive, sse_comment(keep_alive_text), nullptr});
  return res;
}

}  // namespace tavrel::adapters::http
