#pragma once
// The earlier conversation of a thread, told to a fresh engine session, and the running digest.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/chat/message.hpp"

namespace tavrel::domain::history {

inline constexpr std::size_t kMessagesExamined = 12;
inline constexpr std::size_t kCharsPerMessage = 600;
inline constexpr std::size_t kCharsInAll = 6000;
inline constexpr std::size_t kDigestChars = 1500;

// The preamble block from the digest and the thread's messages (oldest first); none when there is
// nothing to tell. The last user message (the one being answered) is left out.
std::optional<std::string> build_preamble(std::optional<std::string_view> digest, std::span<const Message> messages);

// The stored digest with one new recap line appended, oldest lines dropped past 1500 characters.
std::string recent_text(std::optional<std::string_view> digest, std::string_view recap);

}  // namespace tavrel::domain::history
