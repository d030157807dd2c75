#include "bootstrap/listener.hpp"

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include "support/core/config.hpp"

namespace tavrel::bootstrap {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::string_view bind) {
  // The operator reads these at the first start: each names the setting and the value it held.
  auto refused = [bind](std::string_view why) {
    return fail(Error::invalid(std::string(kBindSetting) + "=" + std::string(bind) + ": " + std::string(why)));
  };
  const auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return refused("invalid socket address");
  std::string host(bind.substr(0, colon));
  std::string port(bind.substr(colon + 1));
  if (!parse_unsigned(port, 65535)) return refused("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // Numeric ports only: a service name is not an address text.
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return refused(kUnresolvedText);

  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    acceptor.open(entry.endpoint().protocol(), last);
    if (last) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), last);
    if (last) continue;
    acceptor.bind(entry.endpoint(), last);
    if (last) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, last);
    if (last) continue;
    return acceptor;
  }
  return fail(Error::unavailable(std::string(bind) + ": " + last.message()));
}

}  // namespace tavrel::bootstrap
