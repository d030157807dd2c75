#pragma once
// The terminal socket's protocol: one WebSocket viewer of a session under the subprotocol "tavrel-term.v1". It
// greets the client with the session's position and size, replays the kept output, then forwards output in binary
// messages of up to 256 KiB with small JSON notices (size, exit, gap, closed, ended) and carries keystrokes and
// size requests back. Missed output is fetched again from the session's ring.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/websocket/checked_socket.hpp"
#include "app/terminal/service.hpp"
#include "support/async/channel.hpp"

namespace tavrel::adapters::terminal {

inline constexpr std::string_view kSubprotocol = "tavrel-term.v1";
inline constexpr std::size_t kBatchBytes = 262'144;
inline constexpr std::string_view kClosedReason = "닫힘";
inline constexpr std::string_view kTooLongReason = "입력이 64KiB 를 넘어요";
inline constexpr std::string_view kGoingAwayReason = "허브가 내려가요";

using Ws = http::WebSocketStream;

// Closed when the hub stops (it never carries a value): every viewer socket, and every one that starts later, then
// closes with 1001 (going away) at once, leaving what it had gathered unsent.
using HubStop = async::Channel<bool>;

// The delays of the protocol loop.
struct SocketTimings {
  std::chrono::milliseconds catch_up_every;  // the catch-up tick
  std::chrono::milliseconds ping_every;      // the ping
  std::chrono::milliseconds write_limit;     // how long one write may take before the socket is closed
};

// Runs the protocol on an accepted socket until the session, the client or the hub (`stop`) ends it; then closes
// the socket and detaches the viewer. Each write has the write limit; once the session is closed, a write held up
// by its client closes the socket at once, and what is still written has at most a second. Once the hub stops, the
// write under way and the close frame have at most a second each. A socket opened with a credential that can be
// taken back (`revocable`) closes with 1008 and kRevokedReason once it is, like a stop (what it gathered unsent),
// and passes no keystroke on after its credential no longer holds.
boost::asio::awaitable<void> run_viewer_socket(std::shared_ptr<Ws> ws, app::terminal::TermAttach attach,
                                               std::shared_ptr<app::terminal::TerminalService> service,
                                               SocketTimings timings, std::shared_ptr<HubStop> stop,
                                               std::optional<token_guard::Revocable> revocable = {});

// A message of the client, as the socket's reader hands it to the loop.
struct ClientMessage {
  bool binary = false;
  bool too_long = false;  // the message went past the input limit: nothing more is read
  std::string data;
};

// The client's messages, read in a task of their own so that the loop can wait for them beside its feed. A message
// is read piece by piece and never held beyond `limit` + 1 bytes: one longer than `limit` is reported as too long
// (the loop then closes with the limit's reason) and reading stops. `out` is closed when reading ends.
boost::asio::awaitable<void> read_client(std::shared_ptr<Ws> ws, std::shared_ptr<async::Channel<ClientMessage>> out,
                                         std::size_t limit);

// The notices of the socket, compact JSON with sorted keys.
std::string hello_notice(const app::terminal::TermAttach& attach);
std::string gap_notice(std::uint64_t from, std::uint64_t to);
std::string size_notice(std::uint16_t cols, std::uint16_t rows);
std::string exit_notice(std::int32_t code);

// A client text message read as a resize request: the size to ask for (missing or unusable values take 80 × 24,
// then clamped to 10..500 × 4..200), none when the text is not a resize request.
std::optional<app::terminal::TerminalService::Size> resize_request(std::string_view text);

}  // namespace tavrel::adapters::terminal
