#pragma once
// The terminal socket: one WebSocket viewer of a session under the subprotocol "tavrel-term.v1". It greets the
// client with the session's position and size, replays the kept output, then forwards output in binary messages
// of up to 256 KiB with small JSON notices (size, exit, gap, closed, ended) and carries keystrokes and size
// requests back. Missed output is fetched again from the session's ring.
#include <cstdint>
#include <memory>
#include <string>

#include "adapters/api/terminal/term_api.hpp"
#include "adapters/http/message.hpp"
#include "app/terminal/service.hpp"

namespace tavrel::adapters::http_terminal {

inline constexpr std::size_t kBatchBytes = 262'144;
inline constexpr std::string_view kClosedReason = "닫힘";
inline constexpr std::string_view kTooLongReason = "입력이 64KiB 를 넘어요";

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
// ticket and runs the socket loop. Dropped without a hand-over (or failing the handshake), it detaches the viewer
// and leaves the ticket unspent. Each write to the socket has the timings' write limit; once the session is
// closed, a write held up by its client closes the socket at once.
std::shared_ptr<http::UpgradeHandler> terminal_upgrade(app::terminal::TermAttach attach, std::shared_ptr<TermApi> api,
                                                       bool subprotocol,
                                                       std::optional<TicketSpend> ticket = std::nullopt);

// The notices of the socket, compact JSON with sorted keys.
std::string hello_notice(const app::terminal::TermAttach& attach);
std::string gap_notice(std::uint64_t from, std::uint64_t to);
std::string size_notice(std::uint16_t cols, std::uint16_t rows);
std::string exit_notice(std::int32_t code);

// A client text message read as a resize request: the size to ask for (missing or unusable values take 80 × 24,
// then clamped to 10..500 × 4..200), none when the text is not a resize request.
std::optional<app::terminal::TerminalService::Size> resize_request(std::string_view text);

}  // namespace tavrel::adapters::http_terminal
