#pragma once
// The node line: a node's WebSocket from its Hello to its end. Admission (Hello, name rules, the device key's
// name, the flap guard), registration as the current line of its name, the frames the node sends (beat, attr,
// result, endpoints), the line writer that sends the hub's call frames from the line's out-queue, and the detach
// when the current line ends. The socket-free steps are separate so that tests drive them with frame texts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "adapters/fleet/hub.hpp"
#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/websocket/checked_socket.hpp"
#include "support/async/channel.hpp"
#include "support/core/clock.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::fleet {

using WebSocket = http::WebSocketStream;

// The largest message a node may send: its Hello and every later frame, 1 MiB (an endpoints frame carries no
// more than a Hello can); a result frame, which carries a call's answer, 32 MiB (a larger one closes the line).
inline constexpr std::size_t kMaxHello = 1024 * 1024;
inline constexpr std::size_t kMaxFrame = 1024 * 1024;
inline constexpr std::size_t kMaxResult = 32 * 1024 * 1024;
inline constexpr std::string_view kFrameTooLarge = "결과가 아닌 말은 1 MiB까지입니다";
// The answer a call gets in place of a result frame that reading would build past the body budget: more than the
// whole budget, or more than it has free now.
inline constexpr std::string_view kResultTooLarge = "노드의 답이 허브가 읽을 수 있는 크기를 넘습니다";
inline constexpr std::string_view kResultNoRoom = "허브에 지금 노드의 답을 읽을 자리가 없습니다(다시 하세요)";

// Where a line takes the memory that reading a result frame builds: a new hold on the server's body budget for each
// frame (none given: read without a bound, as outside a server).
using BuildRooms = std::function<std::shared_ptr<json::BuildRoom>()>;

enum class FlapVerdict { accept, refuse, refuse_warn };

// Two agents under one name: from the sixth attempt within 10 s of each other, a newcomer is turned away while
// the current line beats (the refusal logged at most once a minute).
FlapVerdict flap_guard(FlapRecord& record, std::int64_t now_ms, std::int64_t old_beat_ms);
// The fixed name when a device key fixes one and the claimed name differs.
std::optional<std::string> key_name_mismatch(const std::optional<std::string>& fixed, std::string_view claimed);
// The frame's "endpoint" when it is an integer from 0 to 4,294,967,295, else 0.
std::uint32_t frame_endpoint(const json::Value& frame);

// An admitted line: its name, its generation and the receiving end of its out-queue.
struct Registered {
  std::string node;
  std::uint64_t generation = 0;
  std::shared_ptr<OutChannel> queue;
};
// A refused one: the frame to send before ending (empty: end without a word).
struct Refused {
  std::string frame;
};

// Admission and registration from the first text of the line. The registration is one change of the hub's state
// (FleetHub::change_state): it waits for the save turn, and what it changed of the persisted state (labels seeded, a
// removal mark gone) is saved before it returns; cancelled during that write, it ends the line it registered.
boost::asio::awaitable<std::variant<Registered, Refused>> admit(FleetHub& hub, const Clock& clock,
                                                                std::optional<std::string> fixed,
                                                                std::string first_text);
// One later text frame; false when the line has been taken over or removed (the session then ends). Its kind and
// call id (its last top-level "m" and "id") are read first, through the whole text and building nothing. A result
// frame for no call that waits on this line's node is dropped unread; the one a call waits for is taken out of the
// waiting calls, read in a hold from `rooms` and handed over with that hold, and a call whose frame the hold has no
// room for is answered {"error": kResultTooLarge or kResultNoRoom, "id", "m": "result", "ok": false} instead. Any
// other frame above kMaxFrame, and an attr or endpoints frame past the node's limits, change nothing and queue an
// error frame for the node.
bool handle_frame(FleetHub& hub, const Clock& clock, const Registered& line, std::string_view text,
                  const BuildRooms& rooms = {});
// The end of a registered line: detach when it is still the current one; logs "fleet: 끊김" in every case.
void end_line(FleetHub& hub, const Clock& clock, const Registered& line);

// The whole life of one line over an accepted WebSocket. The Hello must come within the hub's hello timing and
// 1 MiB; a control frame before it ends the line at once. The writer drops a queued call frame whose call has
// ended (answered elsewhere, timed out, let go) instead of sending it, and a frame it has not written within the
// hub's write timing (a node that stops reading) closes the line. A frame above kMaxFrame is handled on the
// blocking pool, so that reading through it leaves the line's loop to the others. A line opened with a credential
// that can be taken back (`revocable`) closes with 1008 and token_guard::kRevokedReason once it is, the frames still
// queued unsent, and comes off the hub.
boost::asio::awaitable<void> run_line(WebSocket& ws, std::shared_ptr<FleetHub> hub, std::shared_ptr<const Clock> clock,
                                      std::optional<std::string> fixed, BuildRooms rooms = {},
                                      std::optional<token_guard::Revocable> revocable = {});

}  // namespace tavrel::adapters::fleet
