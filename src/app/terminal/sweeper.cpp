#include "app/terminal/sweeper.hpp"

#include "app/terminal/service.hpp"
#include "support/async/periodic.hpp"

namespace tavrel::app::terminal {

async::Task start_sweeper(const boost::asio::any_io_executor& executor, std::weak_ptr<TerminalService> service,
                          std::chrono::milliseconds every) {
  return async::Task::spawn(executor, async::every_while_alive(std::move(service), every, &TerminalService::sweep),
                            "terminal sweep");
}

}  // namespace tavrel::app::terminal
