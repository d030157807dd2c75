#pragma once
// Closing a cut or interrupted answer the same way everywhere: the message failed with the reason
// appended, the reason as the last piece for live clients, and the thread failed with the reason as its
// preview.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/chat/service.hpp"

namespace tavrel::app::cancel_turn {

// Writes the elapsed time, closes the message as failed with the reason, publishes the reason and the end
// of the message, and marks the thread failed. Store errors are ignored step by step.
boost::asio::awaitable<void> close_answer(ClosingPorts ports, std::string thread_id, std::string message_id,
                                          std::string reason, std::int64_t started_ms);

}  // namespace tavrel::app::cancel_turn
