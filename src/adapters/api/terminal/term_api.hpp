#pragma once
// The state every terminal route shares: the sessions service, the switch, the direct origins and the one-time
// tickets of the terminal socket (app/terminal/tickets.hpp); with the owner gate that every terminal route passes
// and the sessions' sweep task (app/terminal/sweeper.hpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "adapters/api/state.hpp"
#include "adapters/http/message.hpp"
#include "adapters/terminal/socket.hpp"
#include "app/terminal/service.hpp"
#include "app/terminal/tickets.hpp"
#include "support/async/task.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::http_terminal {

using app::terminal::kTicketLifeMs;

inline constexpr std::string_view kSwitchedOff = "이 허브는 터미널을 꺼 두었습니다(kel hub term on)";
inline constexpr std::string_view kSwitchedOffSocket = "이 허브는 터미널을 꺼 두었어요";
inline constexpr std::string_view kNotOwner = "터미널은 주인 기기 열쇠로만 열 수 있어요";
inline constexpr std::string_view kNotOwnerReason = "터미널: 주인 열쇠가 아님";
inline constexpr std::string_view kNoTicket = "입장권이 없거나 지났어요. 터미널을 다시 열어 주세요";
inline constexpr std::string_view kNoTicketReason = "터미널: 입장권 없음";

// The delays of the terminal routes; tests shorten them.
struct TermTimings {
  std::chrono::milliseconds sweep_every{30'000};      // the sweep task's interval
  std::chrono::milliseconds catch_up_every{250};      // a socket's catch-up tick
  std::chrono::milliseconds ping_every{25'000};       // a socket's ping
  std::chrono::milliseconds events_keep_alive{20'000};  // the event stream's keep-alive
  std::chrono::milliseconds close_wait{5'000};        // how long a socket waits for its close handshake
  std::chrono::milliseconds write_limit{30'000};      // how long one write to a socket may take before it is closed
};

class TermApi {
 public:
  // Reads the direct origins (TAVREL_TERM_DIRECT) from `env`.
  static std::shared_ptr<TermApi> create(std::shared_ptr<app::terminal::TerminalService> terminals, bool enabled,
                                         const settings::EnvLookup& env = settings::process_env,
                                         TermTimings timings = {});
  ~TermApi();

  const std::vector<std::string>& direct() const { return direct_; }
  const std::shared_ptr<app::terminal::TerminalService>& terminals() const { return terminals_; }
  bool enabled() const { return enabled_; }
  const TermTimings& timings() const { return timings_; }

  // The one-time tickets of the terminal socket.
  app::terminal::TicketBook& tickets() const { return *tickets_; }

  // Starts the sessions' sweep task on `executor`: it sweeps at once and then every sweep_every, for as long as
  // the service lives; the destructor stops it.
  void start_sweeper(const boost::asio::any_io_executor& executor);

  // The hub stops: every terminal socket, and any that opens from now on, closes at once with 1001 (going away)
  // rather than holding the HTTP server's stop to its limit.
  void stop_sockets() { stop_->close(); }
  const std::shared_ptr<terminal::HubStop>& hub_stop() const { return stop_; }

 private:
  TermApi(std::vector<std::string> direct, std::shared_ptr<app::terminal::TerminalService> terminals, bool enabled,
          TermTimings timings);

  const std::vector<std::string> direct_;
  const std::shared_ptr<app::terminal::TerminalService> terminals_;
  const bool enabled_;
  const TermTimings timings_;
  const std::unique_ptr<app::terminal::TicketBook> tickets_ = std::make_unique<app::terminal::TicketBook>();
  const std::shared_ptr<terminal::HubStop> stop_ = std::make_shared<terminal::HubStop>(1);
  async::Task sweeper_;
};

// The direct origins of a TAVREL_TERM_DIRECT value: pieces split at ",", trimmed, kept when bare origins.
std::vector<std::string> direct_origins(std::string_view value);

// The switch: off only when TAVREL_TERMINAL is exactly "0" (after trimming).
bool terminal_enabled(const settings::EnvLookup& env = settings::process_env);

// The owner check: never a request relayed for an HQ operator; without a hub token the owner at this machine
// (a loopback peer naming a loopback host, not through the tunnel); with one, the hub token (through the tunnel
// only with TAVREL_TUNNEL_MASTER "1") or a device token of this hub.
bool is_owner(const http_api::ApiState& state, const http::Request& request);

// The gate of every terminal route but the socket: the switch (404), then the owner check (a denial record and
// 403). The TermApi when the request may go on.
std::expected<std::shared_ptr<TermApi>, http::Response> terminal_gate(const http_api::ApiState& state,
                                                                      const http::Request& request);

// The gate of the terminal socket: the switch (404), then the ticket, spent by this first presentation whatever
// comes of the request (it lets the request in when it was issued for this session and has not expired), or else
// the owner check; neither is a denial record and 403. A ticket that lets the request in is given to `spent` (its
// holder: the signed token of the ticket's request, empty for none).
std::expected<std::shared_ptr<TermApi>, http::Response> socket_gate(const http_api::ApiState& state,
                                                                    const http::Request& request,
                                                                    const std::string& session_id,
                                                                    const std::optional<std::string>& ticket,
                                                                    std::int64_t now_ms,
                                                                    std::optional<app::terminal::TermTicket>* spent = nullptr);

// The answer of a service error: 404, 410 or 400 with its text.
http::Response service_error(app::terminal::TermError error);

}  // namespace tavrel::adapters::http_terminal
