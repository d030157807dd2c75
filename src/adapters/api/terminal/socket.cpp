#include "adapters/api/terminal/socket.hpp"

#include <boost/beast/websocket.hpp>

#include "adapters/http/websocket/accept.hpp"
#include "adapters/terminal/socket.hpp"

namespace tavrel::adapters::http_terminal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using app::terminal::TermAttach;
using terminal::Ws;

class TerminalUpgrade final : public http::UpgradeHandler {
 public:
  TerminalUpgrade(TermAttach attach, std::shared_ptr<TermApi> api, bool subprotocol)
      : attach_(std::move(attach)), api_(std::move(api)), subprotocol_(subprotocol) {}

  asio::awaitable<void> take_over(asio::ip::tcp::socket socket, std::string read_ahead,
                                  http::Request request) override {
    auto ws = std::make_shared<Ws>(std::move(socket));
    // No message limit of the protocol's own (0: none): the reader checks the input limit as a message comes in,
    // so a message over it is closed with the limit's reason, which the protocol's limit would leave out.
    ws->read_message_max(0);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = api_->timings().close_wait;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws->set_option(timeout);
    const bool named = subprotocol_;
    auto decorate = [named](websocket::response_type& res) {
      if (named) res.set(beast::http::field::sec_websocket_protocol, terminal::kSubprotocol);
    };
    ws->set_option(websocket::stream_base::decorator(decorate));
    // Held by what the access guard watches it by (none for the hub token), taken before the handshake: a taking
    // back that comes while the 101 goes out is then this socket's to end with its close frame.
    auto revocable = token_guard::take_revocable(request);
    auto ec = co_await http::accept_upgrade(*ws, request, read_ahead);
    if (ec) co_return;  // the attach goes with this object, and the viewer with it
    const TermTimings& t = api_->timings();
    co_await terminal::run_viewer_socket(std::move(ws), std::move(attach_), api_->terminals(),
                                         terminal::SocketTimings{t.catch_up_every, t.ping_every, t.write_limit},
                                         api_->hub_stop(), std::move(revocable));
  }

 private:
  TermAttach attach_;
  std::shared_ptr<TermApi> api_;
  bool subprotocol_;
};

}  // namespace


bool offers_subprotocol(const http::Request& request) {
  for (auto value : request.headers.get_all("sec-websocket-protocol")) {
    if (http::any_listed(value, [](std::string_view piece) { return piece == terminal::kSubprotocol; })) return true;
  }
  return false;
}

bool is_websocket_upgrade(const http::Request& request) {
  if (request.method != "GET") return false;
  auto upgrade = request.headers.get("upgrade");
  auto connection = request.headers.get("connection");
  return upgrade && http::lists_token(*upgrade, "websocket") && connection &&
         http::lists_token(*connection, "upgrade") && request.headers.has("sec-websocket-key");
}

std::shared_ptr<http::UpgradeHandler> terminal_upgrade(TermAttach attach, std::shared_ptr<TermApi> api,
                                                       bool subprotocol) {
  return std::make_shared<TerminalUpgrade>(std::move(attach), std::move(api), subprotocol);
}

}  // namespace tavrel::adapters::http_terminal
