#pragma once
// What the card flows do to chat threads: archive one (a left swipe on a thread card, a finished submission), and
// gather the finished answers out of the chat events.
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/event.hpp"

namespace tavrel::app {
class ChatService;
}

namespace tavrel::app::cards {

// Marks the thread archived. A thread that cannot be archived (gone meanwhile) is left as it is: the card flow
// goes on.
boost::asio::awaitable<void> archive_thread(ChatService& chat, std::string thread_id);

using Batch = std::vector<std::pair<std::string, std::string>>;  // (thread id, message id)

// A finished answer (MessageEnded that ended well) joins the batch; true for any MessageEnded.
bool add_ended(const domain::ChatEvent& event, Batch& batch);

}  // namespace tavrel::app::cards
