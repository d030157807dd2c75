#pragma once
// The periodic work of an object that the work must not keep alive (a sweep, a watch): the loop holds the object
// only while one step runs, and ends once the object has gone.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel::async {

// Runs `step` on the object at once and then every `every`, for as long as the object lives (a cancellation ends it
// at its wait). `step` is called as std::invoke(step, object): a member function or a callable taking T&.
template <class T, class Step>
boost::asio::awaitable<void> every_while_alive(std::weak_ptr<T> owner, std::chrono::milliseconds every, Step step) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      auto held = owner.lock();
      if (!held) co_return;
      std::invoke(step, *held);
    }
    timer.expires_after(every);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace tavrel::async
