#pragma once
// The upgrade of the terminal socket route: the request checks and the handshake; the protocol that then runs on
// the socket is adapters/terminal/socket.hpp.
#include <memory>
#include <optional>

#include "adapters/api/terminal/term_api.hpp"
#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/message.hpp"
#include "app/terminal/service.hpp"

namespace tavrel::adapters::http_terminal {

// Whether a Sec-WebSocket-Protocol value lists the terminal subprotocol.
bool offers_subprotocol(const http::Request& request);
// Whether the request asks for a WebSocket upgrade at all.
bool is_websocket_upgrade(const http::Request& request);

// The upgrade of an attached viewer: completes the WebSocket handshake on the handed-over socket and runs the
// terminal socket's protocol with the timings' delays. Dropped without a hand-over (or failing the handshake), it
// detaches the viewer.
// A socket opened with a signed token takes the Revocable the access guard's watch put in its request
// (token_guard::take_revocable), which closes it (1008) once the token is taken back.
std::shared_ptr<http::UpgradeHandler> terminal_upgrade(app::terminal::TermAttach attach, std::shared_ptr<TermApi> api,
                                                       bool subprotocol);

}  // namespace tavrel::adapters::http_terminal
