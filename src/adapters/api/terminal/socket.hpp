#pragma once
// The upgrade of the terminal socket route: the request checks, the handshake and the ticket's spending; the
// protocol that then runs on the socket is adapters/terminal/socket.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "adapters/api/terminal/term_api.hpp"
#include "adapters/http/message.hpp"
#include "app/terminal/service.hpp"

namespace tavrel::adapters::http_terminal {

// Whether a Sec-WebSocket-Protocol value lists the terminal subprotocol.
bool offers_subprotocol(const http::Request& request);
// Whether the request asks for a WebSocket upgrade at all.
bool is_websocket_upgrade(const http::Request& request);

// A ticket the socket spends once its upgrade has completed. `owner`: the request passed the owner gate too, so
// the socket opens even when the ticket was spent meanwhile.
struct TicketSpend {
  std::string ticket;
  std::string session_id;
  std::int64_t now_ms = 0;
  bool owner = false;
};

// The upgrade of an attached viewer: completes the WebSocket handshake on the handed-over socket, spends the
// ticket and runs the terminal socket's protocol with the timings' delays. Dropped without a hand-over (or failing
// the handshake), it detaches the viewer and leaves the ticket unspent.
std::shared_ptr<http::UpgradeHandler> terminal_upgrade(app::terminal::TermAttach attach, std::shared_ptr<TermApi> api,
                                                       bool subprotocol,
                                                       std::optional<TicketSpend> ticket = std::nullopt);

}  // namespace tavrel::adapters::http_terminal
