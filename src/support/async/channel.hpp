#pragma once
// Multi-producer queues between tasks: Asio's concurrent channel with the hub's conventions.
// Receiving gives nullopt once the channel is closed and drained; cancellation raises operation_aborted.
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tavrel::async {

template <class T>
using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// Sends without waiting; false when the buffer is full or the channel closed.
template <class T, class V>
bool try_send(Channel<T>& ch, V&& value) {
  return ch.try_send(boost::system::error_code{}, std::forward<V>(value));
}

// Waits for room (a bounded channel), then sends; false when the channel closed.
template <class T>
boost::asio::awaitable<bool> send(Channel<T>& ch, T value) {
  auto [ec] = co_await ch.async_send(boost::system::error_code{}, std::move(value),
                                     boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::experimental::error::channel_cancelled || ec == boost::asio::error::operation_aborted)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return !ec;
}

// The next value; nullopt when the channel is closed and drained. A cancelled receive (the task
// aborted, or the channel's own cancel()) raises operation_aborted.
template <class T>
boost::asio::awaitable<std::optional<T>> receive(Channel<T>& ch) {
  auto [ec, value] = co_await ch.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) co_return std::optional<T>(std::move(value));
  if (ec == boost::asio::experimental::error::channel_cancelled || ec == boost::asio::error::operation_aborted)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::nullopt;
}

}  // namespace tavrel::async
