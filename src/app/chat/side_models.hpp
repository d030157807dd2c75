#pragma once
// When the side models are asked around a turn, with what input, and what becomes of their answers.
// Every entry operation returns at once: the work runs in a detached task the caller never waits for.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/ports/event_bus.hpp"
#include "app/ports/side_models.hpp"
#include "app/ports/thread_store.hpp"

namespace tavrel::app::side_models {

inline constexpr std::string_view kHandMark = "🙋 ";

// A model-made title for a thread a message just opened.
void title_for_request(const boost::asio::any_io_executor& ex, std::shared_ptr<Titler> titler,
                       std::shared_ptr<LinkTitles> link_titles, std::shared_ptr<ThreadStore> threads,
                       std::shared_ptr<EventBus> bus, std::string thread_id, std::string text);
// Next-message candidates after a completed answer ("suggested" event).
void suggest(const boost::asio::any_io_executor& ex, std::shared_ptr<Suggester> suggester,
             std::shared_ptr<EventBus> bus, std::string thread_id, std::string message_id, std::string user_text,
             std::string answer);
// A recap preview after a completed answer; long answers also add a digest line.
void recap(const boost::asio::any_io_executor& ex, std::shared_ptr<Recapper> recapper,
           std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus, std::string thread_id,
           std::string answer);
// A fresh or reconsidered title after a completed answer.
void retitle_after_answer(const boost::asio::any_io_executor& ex, std::shared_ptr<Titler> titler,
                          std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus, std::string thread_id,
                          std::string user_text, std::string answer);

// Writes a title unless the thread's title is pinned, and announces the thread.
boost::asio::awaitable<void> apply_title(std::shared_ptr<ThreadStore> threads, std::shared_ptr<EventBus> bus,
                                         std::string thread_id, std::string title);

// ---- pure helpers ----
bool is_substantive(std::string_view text);
std::vector<std::string> request_lines(std::string_view text);
std::string retitle_input(std::string_view user_text, std::string_view answer);
std::vector<std::string> links_in(std::string_view text);
std::string annotate_links(std::string text, const std::map<std::string, std::string>& titles);
std::string keep_hand_mark(bool flag, std::string title);
// A title that counts as cut from the first message: over 20 characters or ending in "…" (hand mark aside).
bool is_automatic_title(std::string_view title);
// A title opening with "[...]" (after leading white space).
bool is_tagged_title(std::string_view title);

}  // namespace tavrel::app::side_models
