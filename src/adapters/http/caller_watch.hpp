#pragma once
// Watches an HTTP/1.1 connection for its caller going away, and then calls `gone`: while a request's handler runs
// (HandlerWatch) and while an event stream is written (StreamWatch). A watch is armed from a posted handler, so a
// handler that answers without waiting costs no system call. It holds neither the socket nor the coroutine's frame:
// ending it (its destructor) cancels the read, whose completion then only sees that the watch is over. Used on the
// connection's executor only.
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrel::adapters::http {

class CallerWatch {
 public:
  ~CallerWatch();
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  struct State;

 protected:
  explicit CallerWatch(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// While a request's handler runs: `gone` (the caller's connection's coroutine aborted) cancels the handler, as a
// reset stream does on HTTP/2: a caller that is gone needs no answer, and work done on its behalf (a node call, a
// claim wait) is let go. It peeks one byte, so nothing of a pipelined next request is taken from the socket; bytes
// that arrive mean the caller is still there and end the watch.
class HandlerWatch final : public CallerWatch {
 public:
  HandlerWatch(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket& socket,
               std::function<void()> gone);
};

// While an event stream is written, which reads no more requests: what the caller sends is read and dropped and the
// watch goes on, so that a caller that closes or resets ends the stream at once and its connection's seat and
// descriptor come back; a caller that sends more than kDropLimit there is no stream's client, and is treated as gone
// (its sending would keep the loop reading).
class StreamWatch final : public CallerWatch {
 public:
  static constexpr std::size_t kDropLimit = 64 * 1024;
  StreamWatch(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket& socket,
              std::function<void()> gone);
};

}  // namespace tavrel::adapters::http
