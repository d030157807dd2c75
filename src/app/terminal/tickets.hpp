#pragma once
// The one-time tickets of the terminal socket: a ticket names one session, is good for 30 s and is spent by its
// first attempt. A client that cannot send the owner's credentials on a socket upgrade (a browser) asks for a
// ticket with them first and then opens the socket with the ticket.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/core/result.hpp"

namespace tavrel::app::terminal {

inline constexpr std::int64_t kTicketLifeMs = 30'000;
inline constexpr std::size_t kTicketBytes = 24;

class TerminalService;

struct TermTicket {
  std::string session_id;
  std::int64_t expires_ms = 0;
  std::string holder;  // what the ticket was asked for with, for the socket it opens to be held by; empty: nothing
};

// Safe from any thread.
class TicketBook {
 public:
  // A new ticket for the session, good until now + 30 s; purges the expired ones. Fails only when the random
  // source does.
  Result<std::string> issue_ticket(const std::string& session_id, std::int64_t now_ms, std::string holder = {});
  // Spends the ticket (whatever the answer); true when it was issued for this session and has not expired.
  bool take_ticket(const std::string& ticket, const std::string& session_id, std::int64_t now_ms);
  // The same, giving the ticket (its holder and its time) when it passes.
  std::optional<TermTicket> spend_ticket(const std::string& ticket, const std::string& session_id,
                                         std::int64_t now_ms);
  std::size_t ticket_count() const;

  // A ticket for a session the service holds: a not_found error (no text) for any other id, else issue_ticket's
  // result.
  Result<std::string> issue_for(const TerminalService& service, const std::string& session_id, std::int64_t now_ms,
                                std::string holder = {});

 private:
  mutable std::mutex mu_;
  std::map<std::string, TermTicket> tickets_;
};

}  // namespace tavrel::app::terminal
