#pragma once
// Closing a cut or interrupted answer the same way everywhere: the message failed with the reason
// appended, the reason as the last piece for live clients, and the thread failed with the reason as its
// preview (or left to the newer turn that cut the answer).
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/chat/service.hpp"

namespace tavrel::app::cancel_turn {

// Closes a cut answer through `closes`: the elapsed time, the answer failed as `end` says with the reason
// appended, the reason as the last piece and the end of the message for live clients, and the thread failed with
// the reason as its preview (unless `thread` leaves it to the turn that cut the answer). `shown` is what the
// answer streamed. A close the store refuses waits in `closes` until it can be written.
boost::asio::awaitable<void> close_answer(std::shared_ptr<AnswerCloses> closes, std::shared_ptr<Clock> clock,
                                          std::string thread_id, std::string message_id, std::string reason,
                                          std::int64_t started_ms, StreamEnd end, CutThread thread,
                                          std::string shown);

}  // namespace tavrel::app::cancel_turn
