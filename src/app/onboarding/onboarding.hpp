#pragma once
// The onboarding over the chat service and the store ports: the preferences it reads, the sample threads it
// creates and removes, and the apply of a first-run choice. Applies take turns on one process-wide lock, so
// that two posted at once make one set of sample threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/onboarding/channels.hpp"
#include "app/ports/event_bus.hpp"
#include "app/ports/message_store.hpp"
#include "app/ports/thread_store.hpp"
#include "domain/starter/starter.hpp"
#include "support/core/clock.hpp"
#include "support/core/json/json.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {
class ChatService;
}

namespace tavrel::app::onboarding {

// Between the times of neighbouring sample threads (the first is the newest), and between their turns.
inline constexpr std::int64_t kSampleSpacingMs = 2'220'000;
inline constexpr std::int64_t kTurnSpacingMs = 60'000;

// What creating a sample thread writes to and announces on.
struct SamplePorts {
  std::shared_ptr<ThreadStore> threads;
  std::shared_ptr<MessageStore> messages;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<const Clock> clock;
};

// One preference read as a JSON value: none when it is not stored or does not parse; a store failure.
boost::asio::awaitable<Result<std::optional<json::Value>>> pref_json(ChatService& chat, std::string key);

// The ids of "sample_threads" (none unless an array of texts) whose threads still exist, in recorded order.
boost::asio::awaitable<Result<std::vector<std::string>>> sample_thread_ids(ChatService& chat);

// Deletes the recorded sample threads that still exist (one after the other, stopping a running answer)
// and records none ("[]"); the number deleted.
boost::asio::awaitable<Result<std::size_t>> remove_samples(ChatService& chat);

// What the onboarding screens read of the stores: the "onboarding" record (none before the first apply),
// whether no thread exists at all, and the sample threads that still exist.
struct Progress {
  std::optional<json::Value> record;
  bool empty = true;
  std::vector<std::string> samples;
};
boost::asio::awaitable<Result<Progress>> progress(ChatService& chat);

// The browse category keys in the order the chosen persona prefers (domain::starter::union_strings of the keys
// and the persona's browse list); the keys as given before any persona is chosen. The catalog is loaded only
// once the "onboarding" record has been read.
boost::asio::awaitable<Result<std::vector<std::string>>> browse_order(
    ChatService& chat, const std::function<boost::asio::awaitable<domain::Starter>()>& load_catalog,
    const std::vector<std::string>& keys);

// A first-run choice as a client makes it.
struct Choice {
  std::string persona;  // a persona id; the catalog's fallback persona when it names none
  json::Value office;   // the office profile answers; taken only when an object
  bool samples = true;  // open the sample threads
  bool chips = true;    // set the persona's composer chips
  bool channels = true; // set the persona's channels
};

// A choice ready to apply, resolved by the caller from the catalog and the request.
struct Plan {
  std::string persona_id;                            // the id of the persona applied
  json::Value office = json::Value::object();        // the office answers recorded
  std::optional<std::vector<std::string>> channels;  // the cleaned channels to install; none or empty: unchanged
  std::vector<json::Value> chips;                    // added to the default chip set unless empty
  std::optional<std::string> office_text;            // the office profile to write; none: no file
  std::optional<std::vector<domain::Sample>> samples;  // the sample threads to make; none: samples untouched
};

// The plan of a choice: the persona's cleaned channels, its chips and its sample threads as the choice asks
// for them, the office answers, and the office profile text only when `office_file`.
Plan plan_of(const domain::Starter& catalog, const Choice& choice, bool office_file);

// The rules and the file the apply leaves to its caller.
struct Effects {
  // The stored chip set (none when absent or not JSON) with the added chips merged in.
  std::function<std::vector<json::Value>(const std::optional<json::Value>&, const std::vector<json::Value>&)>
      merge_chips;
  // Writes the office profile whole; the operating system's error text on failure. The apply holds its turn until
  // the write has ended.
  std::function<boost::asio::awaitable<Result<void>>(std::string)> write_office;
};

// Installs the channels (in `channels`, the hub's list, and under "channels"), merges the chips into "macros", writes the office profile, makes the sample threads
// unless a recorded one still exists, then writes the "onboarding" record. The first failure ends it; what
// was done stays done. "sample_threads" is rewritten as each thread is stored, so that a failure part way
// leaves every thread made so far recorded (and removable).
boost::asio::awaitable<Result<void>> apply(ChatService& chat, const SamplePorts& ports, ChannelList& channels,
                                           const Effects& effects, Plan plan);

}  // namespace tavrel::app::onboarding
