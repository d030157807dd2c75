#include "adapters/http/sse.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/async/detail/wait_queue.hpp"

namespace tavrel::adapters::http {
namespace asio = boost::asio;
using Chunk = EventStream::Chunk;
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

// The queue sits under the lock of a wait queue: a send that finds room and a reader that finds chunks neither
// wait nor allocate beyond the queue itself, and a reader waiting for chunks is woken on its own loop.
struct EventStream::Impl : async::detail::WaitQueue {
  Impl(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap == 0 ? 1 : cap) {}
  asio::any_io_executor executor;
  const std::size_t capacity;
  // Guarded by mu.
  std::deque<Chunk> chunks;
  bool finished = false;  // the producer sent its last chunk
  std::atomic<bool> closed{false};
  std::atomic<SteadyClock::rep> last_activity{SteadyClock::now().time_since_epoch().count()};
  asio::steady_timer* keep_alive_timer = nullptr;  // reader executor only
  // Guarded by mu.
  DirectWriter* direct = nullptr;  // while the reader lets sends write straight to the connection
  bool reader_waiting = false;     // the reader waits for chunks, with none in hand
  std::string framed;              // what a direct write left over, already framed; goes out before any chunk
  DirectCounts counts;

  // What a reader waits for. Run under mu, by the reader's wait; it also notes whether the reader waits.
  bool ready_locked() {
    const bool ready = closed || finished || !chunks.empty() || !framed.empty();
    reader_waiting = !ready;
    return ready;
  }

  // Writes `batch` as one HTTP chunk straight to the connection when nothing else may come first: the reader
  // waits with nothing in hand, nothing is queued or left over, and this thread may touch the connection. True
  // when they are written, or their rest left for the reader; false when they still have to be queued (the socket
  // takes nothing now, or failed: the reader's own write then meets the failure). mu held.
  bool write_direct_locked(std::span<const Chunk> batch) {
    if (!direct || !reader_waiting || finished || !chunks.empty() || !framed.empty()) return false;
    std::size_t size = 0;
    for (const auto& c : batch) size += c->size();
    if (size == 0 || !direct->here()) return false;
    // The framing of an HTTP chunk: the size in lower-case hex, CR LF, the bytes, CR LF.
    static constexpr std::string_view kCrlf = "\r\n";
    std::array<char, 2 * sizeof(std::size_t) + 2> head_buf;
    char* const end = head_buf.data() + head_buf.size();
    char* begin = end - 2;
    begin[0] = '\r';
    begin[1] = '\n';
    for (std::size_t n = size; n != 0; n >>= 4) *--begin = "0123456789abcdef"[n & 0xf];
    const std::string_view head(begin, static_cast<std::size_t>(end - begin));
    // The gather list of this thread, kept from write to write: a write allocates nothing once it has grown.
    thread_local std::vector<asio::const_buffer> parts;
    parts.clear();
    parts.push_back(asio::buffer(head));
    for (const auto& c : batch) parts.push_back(asio::buffer(*c));
    parts.push_back(asio::buffer(kCrlf));
    boost::system::error_code ec;
    const std::size_t n = direct->write_some(parts, ec);
    if (n == 0) {
      // Later sends queue too: the reader's write reports the failure, as it would have without this path.
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) direct = nullptr;
      return false;
    }
    last_activity = SteadyClock::now().time_since_epoch().count();
    const std::size_t total = head.size() + size + kCrlf.size();
    if (n == total) {
      counts.whole += batch.size();
      return true;
    }
    // The socket took a part: the reader writes the rest before anything else.
    ++counts.partial;
    std::size_t skip = n;
    for (const auto& part : parts) {
      const std::string_view view(static_cast<const char*>(part.data()), part.size());
      if (skip >= view.size()) {
        skip -= view.size();
        continue;
      }
      framed.append(view.substr(skip));
      skip = 0;
    }
    wake_all_locked();
    return true;
  }

  // Queues a chunk if there is room; false when full. mu held.
  bool push_locked(Chunk chunk) {
    if (chunks.size() >= capacity) return false;
    const bool was_empty = chunks.empty();
    chunks.push_back(std::move(chunk));
    // Only a reader waits on an empty queue (a producer waits on a full one).
    if (was_empty) wake_all_locked();
    return true;
  }
};

namespace {

// Waits until `ready`; false when the wait was cancelled (the connection or the producer is aborted), which
// ends a stream as its closing would.
asio::awaitable<bool> wait_for(async::detail::WaitQueue& queue, std::function<bool()> ready) {
  try {
    co_await queue.until(std::move(ready));
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return true;
}

}  // namespace

EventStream::EventStream(asio::any_io_executor executor, std::size_t capacity)
    : impl_(std::make_shared<Impl>(std::move(executor), capacity)) {}

EventStream::~EventStream() = default;

asio::awaitable<bool> EventStream::send(std::string chunk) {
  co_return co_await send(std::make_shared<const std::string>(std::move(chunk)));
}

asio::awaitable<bool> EventStream::send(Chunk chunk) {
  switch (offer(chunk)) {
    case Offer::taken:
      co_return true;
    case Offer::closed:
      co_return false;
    case Offer::full:
      break;
  }
  auto s = impl_;
  for (;;) {
    auto* raw = s.get();
    if (!co_await wait_for(*s, [raw] { return raw->closed || raw->chunks.size() < raw->capacity; })) co_return false;
    std::lock_guard lock(s->mu);
    if (s->closed) co_return false;
    if (s->push_locked(chunk)) co_return true;
  }
}

EventStream::Offer EventStream::offer(const Chunk& chunk) { return offer(std::span<const Chunk>(&chunk, 1)).outcome; }

EventStream::Offered EventStream::offer(std::span<const Chunk> chunks) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return {Offer::closed, 0};
  if (impl_->write_direct_locked(chunks)) return {Offer::taken, chunks.size()};
  std::size_t taken = 0;
  while (taken < chunks.size() && impl_->push_locked(chunks[taken])) ++taken;
  return {taken == chunks.size() ? Offer::taken : Offer::full, taken};
}

const asio::any_io_executor& EventStream::executor() const { return impl_->executor; }

bool EventStream::closed() const { return impl_->closed; }

void EventStream::finish() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed || impl_->finished) return;
  impl_->finished = true;
  impl_->wake_all_locked();
}

asio::awaitable<std::optional<EventStream::Batch>> EventStream::next_batch() {
  auto s = impl_;
  auto* raw = s.get();
  if (!co_await wait_for(*s, [raw] { return raw->ready_locked(); })) {
    std::lock_guard lock(s->mu);
    s->reader_waiting = false;
    co_return std::nullopt;
  }
  Batch out;
  {
    std::lock_guard lock(s->mu);
    // Once closed only the rest of a chunk already begun goes out, so that the stream's framing stays whole.
    if (s->closed) {
      if (s->framed.empty()) co_return std::nullopt;
      out.framed.swap(s->framed);
      co_return std::optional<Batch>(std::move(out));
    }
    if (s->chunks.empty() && s->framed.empty()) co_return std::nullopt;
    out.framed.swap(s->framed);
    const bool was_full = s->chunks.size() >= s->capacity;
    // Whatever else is already waiting goes along in the same write.
    out.chunks.assign(std::make_move_iterator(s->chunks.begin()), std::make_move_iterator(s->chunks.end()));
    s->chunks.clear();
    if (was_full) s->wake_all_locked();  // a producer waits for room
  }
  s->last_activity = SteadyClock::now().time_since_epoch().count();
  co_return std::optional<Batch>(std::move(out));
}

asio::awaitable<std::optional<std::vector<EventStream::Chunk>>> EventStream::next_chunks() {
  // Without a direct writer nothing is ever left framed: a batch is its chunks.
  auto batch = co_await next_batch();
  if (!batch) co_return std::nullopt;
  co_return std::optional<std::vector<Chunk>>(std::move(batch->chunks));
}

void EventStream::set_direct_writer(DirectWriter* writer) {
  std::lock_guard lock(impl_->mu);
  impl_->direct = writer;
}

EventStream::DirectCounts EventStream::direct_counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

asio::awaitable<std::optional<std::string>> EventStream::next() {
  auto chunks = co_await next_chunks();
  if (!chunks) co_return std::nullopt;
  std::size_t size = 0;
  for (const auto& c : *chunks) size += c->size();
  std::string out;
  out.reserve(size);
  for (const auto& c : *chunks) out += *c;
  co_return std::optional<std::string>(std::move(out));
}

void EventStream::close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed.exchange(true)) return;
    impl_->chunks.clear();
    impl_->direct = nullptr;
    impl_->wake_all_locked();
  }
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
      {
        std::lock_guard lock(impl_->mu);
        if (!impl_->finished) impl_->push_locked(keep_alive_chunk);
      }
      impl_->last_activity = now.time_since_epoch().count();
    }
  }
}

asio::awaitable<asio::any_io_executor> producer_executor(const Request& request) {
  if (request.stream_executor) co_return request.stream_executor();
  co_return co_await asio::this_coro::executor;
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
