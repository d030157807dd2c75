#pragma once
// The rules that shape the deck at every listing: every open thread has a card, and knowledge-inbox promises
// overdue by more than 14 days are gathered into one bundle card that is never stored.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/cards/card.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::domain {

// What the deck listing knows of one thread that is not archived.
struct ThreadBrief {
  std::string id;
  std::string title;  // the alias when set and not empty, else the title
  std::string preview;
  std::optional<std::string> channel;
  bool running = false;
  bool operator==(const ThreadBrief&) const = default;
};

namespace card {

// A running thread card is left alone while its last change is this recent.
inline constexpr std::int64_t kRunningGraceMs = 90'000;
// A promise this far past its deadline leaves the listing for the bundle.
inline constexpr std::int64_t kOverdueMs = 1'209'600'000;
inline constexpr std::size_t kBundleBodyLines = 5;
inline constexpr std::int32_t kBundlePriority = 2'147'483'647;
inline constexpr std::int32_t kThreadCardPriority = 20;
inline constexpr std::string_view kBundleId = "kg-stale";
inline constexpr std::string_view kStubSuffix = ":stub";
inline constexpr std::string_view kBulkDrop = "kg:bulk-drop";
inline constexpr std::string_view kBulkLater = "kg:bulk-later";

// Drops the pending stubs of threads no longer listed, adds a stub for each listed thread without a card and
// puts a thread's newest card back to pending when it was closed or its running step has ended. True when the
// deck changed (the caller then saves it).
bool thread_cards(std::vector<Card>& deck, std::span<const ThreadBrief> threads, std::int64_t now_ms,
                  UuidV7Generator& ids);

// A "kg" card with a deadline more than 14 days before now (whatever its status).
bool overdue_kg(const Card& card, std::int64_t now_ms);
// The overdue promises still open (pending, or snoozed with no time or one that has come), in deck order.
std::vector<const Card*> overdue_kg_cards(const std::vector<Card>& deck, std::int64_t now_ms);

// The bundle card "kg-stale" of the gathered promises; none when there are none.
std::optional<Card> bundle_rules(const std::vector<Card>& deck, std::int64_t now_ms);

// The listing with the bundle card inserted after its leading run of "tavrel" cards.
std::vector<Card> with_bundles(const std::vector<Card>& deck, std::vector<Card> shown, std::int64_t now_ms);

}  // namespace card
}  // namespace tavrel::domain
