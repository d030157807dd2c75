#pragma once
// Watches the HTTP server task: the server only ends when the hub stops it, so any other end is a failure that
// must not leave the hub running without a server.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tavrel::bootstrap {

// Runs `run` to its end. When it ends (returns or throws) while `stopping` is still false, `on_failure` gets the
// error text. Cancellation of the task passes through unreported.
boost::asio::awaitable<void> watch_server(std::function<boost::asio::awaitable<void>()> run,
                                          std::shared_ptr<const std::atomic<bool>> stopping,
                                          std::function<void(std::string)> on_failure);

}  // namespace tavrel::bootstrap
