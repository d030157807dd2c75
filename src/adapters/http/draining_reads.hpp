#pragma once
// Reads from a connection that remember when they emptied the socket.
//
// Asio's reactor watches each socket edge-triggered and, before it waits for a read, first tries the receive
// ("speculative" read) unless it knows the socket is empty. It only knows that after a receive that found the end
// of the stream. A keep-alive HTTP client sends its next request only once it has our answer, so the read after
// each answer would always try a receive that finds nothing: one wasted system call per request, which on this
// kind of machine is a good part of a small request's cost.
//
// A receive into a `DrainingBuffer` asks the kernel how much is left behind what it read (TCP_INQ, set on the
// socket by `DrainingReads`). When nothing is, and no end of the stream waits either (the kernel then reports 1),
// it tells the reactor the socket is empty, as a receive that found the end does. That is sound because the
// reactor is edge-triggered: bytes or an end that arrive later raise a new readiness event, which re-enables the
// receive-first path before the queued read runs; the flag and the event are handled under the descriptor's lock.
// Without the kernel's answer (an old kernel) the receive is a plain one.
//
// The receive operation's base is specialised for the buffer type below; the rest of the operation (handler,
// work tracking, cancellation) is Asio's own. The specialisation follows Asio's detail layer of Boost 1.81 (the
// version this project builds with), so other versions fall back to plain reads.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>

#define TAVREL_DRAINING_READS (BOOST_VERSION == 108100)

namespace tavrel::adapters::http {

// One receive buffer whose read reports the socket empty when it got less than it asked for.
struct DrainingBuffer : boost::asio::mutable_buffer {
  explicit DrainingBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

}  // namespace tavrel::adapters::http

#if TAVREL_DRAINING_READS
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<tavrel::adapters::http::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const tavrel::adapters::http::DrainingBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    iovec part{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
      n = ::recvmsg(o->socket_, &msg, o->flags_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0 && (o->state_ & socket_ops::stream_oriented) != 0) {
      o->ec_ = boost::asio::error::eof;
      return done_and_exhausted;
    }
    o->ec_ = boost::system::error_code();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left = 1;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      if (left == 0) return done_and_exhausted;
    }
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif

namespace tavrel::adapters::http {

// A read-only stream over a connected socket (for Beast's readers) whose reads use a `DrainingBuffer`.
class DrainingReads {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // Asks the kernel to say, with each read, how much is left (see above); without it reads are plain ones.
  explicit DrainingReads(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {
#if TAVREL_DRAINING_READS
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
#endif
  }

  executor_type get_executor() { return socket_->get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    static_assert(std::is_convertible_v<MutableBufferSequence, boost::asio::mutable_buffer>,
                  "one contiguous buffer per read");
#if TAVREL_DRAINING_READS
    return socket_->async_receive(DrainingBuffer(buffers), 0, std::forward<Token>(token));
#else
    return socket_->async_receive(boost::asio::mutable_buffer(buffers), 0, std::forward<Token>(token));
#endif
  }

 private:
  boost::asio::ip::tcp::socket* socket_;
};

}  // namespace tavrel::adapters::http
