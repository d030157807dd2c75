#include "adapters/http/caller_watch.hpp"

#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

namespace tavrel::adapters::http {
namespace asio = boost::asio;
using asio::ip::tcp;

// The read a watch keeps armed, and its end. The two watches differ in what they read and when a read ends them.
struct CallerWatch::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor ex, tcp::socket& s, std::function<void()> g)
      : executor(std::move(ex)), socket(&s), gone(std::move(g)) {}
  virtual ~State() = default;

  virtual void arm() = 0;
  void end() {
    if (socket && reading) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
    socket = nullptr;
  }
  // The caller is gone: the watch is over, and `gone` is called.
  void lost() {
    socket = nullptr;
    gone();
  }

  asio::any_io_executor executor;
  tcp::socket* socket;
  std::function<void()> gone;
  bool reading = false;
};

namespace {

// Peeks one byte: any byte ends the watch, an error (end of stream, a reset) means the caller is gone.
struct Peek final : CallerWatch::State {
  using State::State;
  void arm() override {
    if (!socket) return;
    reading = true;
    socket->async_receive(asio::buffer(scratch.data(), 1), tcp::socket::message_peek,
                          asio::bind_executor(executor, [self = shared_from_this()](boost::system::error_code ec,
                                                                                   std::size_t) {
                            self->reading = false;
                            // Ended (the handler is done, the socket may be gone): nothing to do.
                            if (!self->socket) return;
                            if (!ec) return;
                            self->lost();
                          }));
  }
  std::array<char, 1> scratch{};
};

// Reads and drops what comes, up to StreamWatch::kDropLimit in all; an error or more than that means the caller
// is gone.
struct Drop final : CallerWatch::State {
  using State::State;
  void arm() override {
    if (!socket) return;
    reading = true;
    socket->async_receive(asio::buffer(scratch.data(), scratch.size()), tcp::socket::message_flags(0),
                          asio::bind_executor(executor, [self = std::static_pointer_cast<Drop>(shared_from_this())](
                                                            boost::system::error_code ec, std::size_t n) {
                            self->reading = false;
                            // Ended (the stream is done, the socket may be gone): nothing to do.
                            if (!self->socket) return;
                            self->dropped += n;
                            if (!ec && self->dropped <= StreamWatch::kDropLimit) {
                              self->arm();
                              return;
                            }
                            self->lost();
                          }));
  }
  std::size_t dropped = 0;
  std::array<char, 512> scratch{};
};

}  // namespace

CallerWatch::CallerWatch(std::shared_ptr<State> state) : state_(std::move(state)) {
  asio::post(state_->executor, [s = state_] { s->arm(); });
}

CallerWatch::~CallerWatch() { state_->end(); }

HandlerWatch::HandlerWatch(asio::any_io_executor executor, tcp::socket& socket, std::function<void()> gone)
    : CallerWatch(std::make_shared<Peek>(std::move(executor), socket, std::move(gone))) {}

StreamWatch::StreamWatch(asio::any_io_executor executor, tcp::socket& socket, std::function<void()> gone)
    : CallerWatch(std::make_shared<Drop>(std::move(executor), socket, std::move(gone))) {}

}  // namespace tavrel::adapters::http
