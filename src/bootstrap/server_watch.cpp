#include "bootstrap/server_watch.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tavrel::bootstrap {

boost::asio::awaitable<void> watch_server(std::function<boost::asio::awaitable<void>()> run,
                                          std::shared_ptr<const std::atomic<bool>> stopping,
                                          std::function<void(std::string)> on_failure) {
  std::string error = "the server ended on its own";
  try {
    co_await run();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (stopping->load()) co_return;
  on_failure(std::move(error));
}

}  // namespace tavrel::bootstrap
