#include "app/terminal/tickets.hpp"

#include <exception>
#include <optional>

#include "app/terminal/service.hpp"
#include "support/core/crypto.hpp"

namespace tavrel::app::terminal {

Result<std::string> TicketBook::issue_for(const TerminalService& service, const std::string& session_id,
                                          std::int64_t now_ms, std::string holder) {
  if (!service.lookup(session_id)) return std::unexpected(Error::not_found({}));
  return issue_ticket(session_id, now_ms, std::move(holder));
}

Result<std::string> TicketBook::issue_ticket(const std::string& session_id, std::int64_t now_ms, std::string holder) {
  std::string ticket;
  try {
    ticket = crypto::hex_lower(crypto::random_bytes(kTicketBytes));
  } catch (const std::exception&) {
    return std::unexpected(Error::internal("난수"));
  }
  std::lock_guard lock(mu_);
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires_ms <= now_ms; });
  tickets_[ticket] = TermTicket{session_id, now_ms + kTicketLifeMs, std::move(holder)};
  return ticket;
}

bool TicketBook::take_ticket(const std::string& ticket, const std::string& session_id, std::int64_t now_ms) {
  return spend_ticket(ticket, session_id, now_ms).has_value();
}

std::optional<TermTicket> TicketBook::spend_ticket(const std::string& ticket, const std::string& session_id,
                                                   std::int64_t now_ms) {
  std::optional<TermTicket> taken;
  {
    std::lock_guard lock(mu_);
    if (auto node = tickets_.extract(ticket)) taken = std::move(node.mapped());
  }
  if (!taken || taken->session_id != session_id || now_ms >= taken->expires_ms) return std::nullopt;
  return taken;
}

std::size_t TicketBook::ticket_count() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

}  // namespace tavrel::app::terminal
