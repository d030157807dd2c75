#include "app/terminal/sweeper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/terminal/service.hpp"

namespace tavrel::app::terminal {
namespace {

boost::asio::awaitable<void> sweep_task(std::weak_ptr<TerminalService> weak, std::chrono::milliseconds every) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      auto service = weak.lock();
      if (!service) co_return;
      service->sweep();
    }
    timer.expires_after(every);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

async::Task start_sweeper(const boost::asio::any_io_executor& executor, std::weak_ptr<TerminalService> service,
                          std::chrono::milliseconds every) {
  return async::Task::spawn(executor, sweep_task(std::move(service), every), "terminal sweep");
}

}  // namespace tavrel::app::terminal
