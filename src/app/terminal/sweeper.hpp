#pragma once
// The sweep task of the terminal sessions: it sweeps at once and then at every interval, for as long as the
// service lives (it holds only a weak handle) or until the returned task is aborted.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "support/async/task.hpp"

namespace tavrel::app::terminal {

class TerminalService;

async::Task start_sweeper(const boost::asio::any_io_executor& executor, std::weak_ptr<TerminalService> service,
                          std::chrono::milliseconds every);

}  // namespace tavrel::app::terminal
