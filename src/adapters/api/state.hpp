#pragma once
// The application state that the router binds: every handler and the access guard see the same one. Each member
// is a shared handle or a small immutable value; everything mutable lies behind the services it points to.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/api/access/settings.hpp"
#include "adapters/context/settings.hpp"
#include "app/surface/pending_questions.hpp"
#include "support/core/clock.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::app {
class ChatService;
class EventBus;
}
namespace tavrel::app::onboarding {
class ChannelList;
struct ChipWrites;
// A fresh turn-taking point for thread-chip changes (defined beside the marks service).
std::shared_ptr<ChipWrites> new_chip_writes();
}

namespace tavrel::adapters::http {
class ListEtags;
}
namespace tavrel::adapters::events {
class StreamRoll;
}
namespace tavrel::adapters::calendar {
class CalendarService;
}
namespace tavrel::adapters::kg {
class KgInbox;
}
namespace tavrel::app::cards {
class CardService;
}
namespace tavrel::adapters::s3_relay {
struct Relay;
}
namespace tavrel::adapters::token_guard {
struct HubIdentity;
class IdentitySource;
class HeldCredentials;
}
namespace tavrel::adapters::http_terminal {
class TermApi;
}
namespace tavrel::adapters::host {
class HostAccess;
}
namespace tavrel::adapters::audit {
class ConsoleAudit;
}
namespace tavrel::adapters::fleet {
class FleetHub;
class AuditLog;
class DenialSink;
}

namespace tavrel::adapters::http_api {

struct ApiState {
  // Every state runs on a clock: the chat service's in the hub, a test clock in tests.
  // A null clock is a programming error: the constructor stops the process on one.
  explicit ApiState(std::shared_ptr<const Clock> clock);

  std::optional<std::string> hub_token;  // TAVREL_TOKEN; none: the hub is open. Never log it.
  std::string engine_name;               // the answer engine's name, as the health route shows it
  std::shared_ptr<const Clock> clock;    // the chat service's clock; never none
  std::shared_ptr<app::EventBus> events;      // the chat event bus (the chat service's, when there is one)
  // The chat service behind every conversation route; none only in tests of routes that do not need it.
  std::shared_ptr<app::ChatService> chat;
  // The hub's channel names (the one list the stores and the chat service read); none only in tests of routes
  // that do not need it.
  std::shared_ptr<app::onboarding::ChannelList> channels;
  std::optional<std::string> work_dir;  // TAVREL_WORK_DIR, answered by the hand-off
  // The quiet time after which the chat event stream writes a keep-alive comment (50 s; tests shorten it).
  std::chrono::milliseconds event_keep_alive{50'000};
  // Every chat event stream opened, for the stop to wait for their ends; none in tests that do not stop.
  std::shared_ptr<adapters::events::StreamRoll> chat_streams;
  // The hub's identity record, which the signed-token checks need; none: the hub accepts no signed token.
  std::shared_ptr<const token_guard::IdentitySource> identity;
  // The watch over event streams, terminal sockets and fleet lines opened with a signed token, which ends them
  // when the token is taken back; none: nothing is watched.
  std::shared_ptr<token_guard::HeldCredentials> held;
  // The console audit log the access guard writes and GET /api/console/audit lists; none: nothing is recorded.
  std::shared_ptr<audit::ConsoleAudit> console_audit;
  // The HQ-ops secret and the replaced-token marks with their refusal counts (the assembly loads the marks).
  std::shared_ptr<const AccessSettings> access = std::make_shared<const AccessSettings>();
  std::shared_ptr<fleet::DenialSink> denials;                    // none: denials are only logged
  // The fleet hub (the assembly's, on its state file), the fleet audit
  // log (none: fleet lines are not written) and its path, beside which fleet-op.key and fleet-keys.json lie.
  std::shared_ptr<fleet::FleetHub> fleet;
  std::shared_ptr<fleet::AuditLog> fleet_audit;
  std::optional<std::filesystem::path> fleet_audit_path;
  // The ETags of the two list answers kept while the stores take no write (the assembly sets it when this hub is
  // the stores' only writer); none: every list request reads the store.
  std::shared_ptr<http::ListEtags> list_etags;
  // The browser-surface questions waiting for a client's answer; created empty with the state.
  std::shared_ptr<app::surface::PendingQuestions> questions = std::make_shared<app::surface::PendingQuestions>();
  // The calendar (its answer cache and fetch lock) and the knowledge inbox (its list cache): one of each per hub,
  // built by the assembly.
  std::shared_ptr<calendar::CalendarService> calendar;
  std::shared_ptr<kg::KgInbox> kg_inbox;
  // The card service over the deck files, the knowledge tool, the chat service and the bus, built by the assembly.
  std::shared_ptr<app::cards::CardService> cards;
  // Thread-chip changes of this hub take turns here, and the state last written is kept for the next change.
  std::shared_ptr<app::onboarding::ChipWrites> chip_writes = app::onboarding::new_chip_writes();
  // What the context report and file view know of the start-up settings and the home folder.
  std::shared_ptr<const adapters::context::ContextSettings> context =
      std::make_shared<const adapters::context::ContextSettings>();
  // The host routes' object (tools, caches, the phone note and its keepers); none only in tests of routes that do
  // not need it.
  std::shared_ptr<host::HostAccess> host;
  // The terminal routes' service: sessions, tickets and the owner check's settings; none: the terminal routes
  // answer as switched off.
  std::shared_ptr<http_terminal::TermApi> terminal;
  std::shared_ptr<const s3_relay::Relay> relay;  // the large-upload relay; none without TAVREL_S3_BUCKET
  std::filesystem::path data_dir;
  std::filesystem::path profile_file;
  // The identity in force now, none without one.
  std::shared_ptr<const token_guard::HubIdentity> hub_identity() const;
  // The state's clock in milliseconds since the epoch: the "now" of every handler.
  std::int64_t now_ms() const { return clock->now_ms(); }
  // The same in whole seconds (0 before the epoch): the "now" of the token checks.
  std::int64_t now_seconds() const;

  // Where settings read on every use (TAVREL_TUNNEL_MASTER ...) come from; tests pass a table.
  settings::EnvLookup env = settings::process_env;
};

}  // namespace tavrel::adapters::http_api
