#pragma once
// The turn runner's own rules: what a turn's prompt is made of, which messages are commands, the opened answer
// and the rollover of the session key. The runner itself is ChatService's: it opens a turn (turn_opening.cpp),
// starts the engine on it with the recorder (turn_recorder.hpp) and finishes it through the closes (turn_runner.cpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/chat/turn_recorder.hpp"
#include "app/ports/message_store.hpp"
#include "app/ports/thread_store.hpp"
#include "domain/chat/message.hpp"

namespace tavrel::app::turn_runner {

// The earlier conversation joined to the prompt for a fresh engine session; the prompt alone when there is
// nothing to tell or the messages cannot be read.
asio::awaitable<std::string> load_history(std::shared_ptr<ThreadStore> threads,
                                          std::shared_ptr<MessageStore> messages, std::string thread_id,
                                          std::string prompt);

std::string join_preamble(std::string_view preamble, std::string_view message);
bool is_slash_command(std::string_view text);
bool is_clear_command(std::string_view text);
// A new agent message, streaming and empty.
domain::Message agent_opening(std::string thread_id, std::int64_t now_ms);

// Drops the thread's session key when the context reached `rollover_pct` percent of the window.
void check_rollover(std::optional<std::uint64_t> compact_window, std::uint8_t rollover_pct,
                    const recording::TurnReport& report, const recording::KeyChannel::Sender& keys,
                    const std::string& thread_id);

}  // namespace tavrel::app::turn_runner
