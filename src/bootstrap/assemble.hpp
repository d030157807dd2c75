#pragma once
// The composition root: builds every service of the hub from the configuration and wires them together. This
// is the one place that knows every concrete adapter; everything else sees ports.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/api/terminal/term_api.hpp"
#include "adapters/context/settings.hpp"
#include "adapters/host/access.hpp"
#include "app/chat/service.hpp"
#include "app/onboarding/channels.hpp"
#include "app/tunnel/state.hpp"
#include "support/core/config.hpp"
#include "support/core/result.hpp"
#include "support/core/settings.hpp"

namespace tavrel::adapters::http {
class Service;
}
namespace tavrel::adapters::s3_relay {
struct Relay;
}
namespace tavrel::adapters::token_guard {
class HeldCredentials;
}

namespace tavrel::adapters {
class BroadcastBus;
class ClaudeAccounts;
}

namespace tavrel::adapters::events {
class StreamRoll;
}

namespace tavrel::assemble {

// ---- choices made from the configuration ----

enum class EngineKind { claude, demo, echo };

// "demo" and "echo" in any ASCII letter case, exactly four characters (no blanks, no longer words); anything
// else is the claude command-line engine.
EngineKind engine_kind(std::string_view engine);

// Which side models the configuration asks for. The canned engines and a title model of none mean none at
// all; a link-title time limit of 0 drops the link titles alone.
struct SideModelPlan {
  bool titler = false;
  bool suggester = false;
  bool recapper = false;
  bool link_titles = false;
  bool operator==(const SideModelPlan&) const = default;
};
SideModelPlan side_model_plan(const Config& config);
// The side models of the plan: one-shot `claude` runs with the title model and their own time limits (with the
// hub's account pool, when it has one), and page titles fetched with the link-title time limit.
app::SideModels side_models(const Config& config, std::shared_ptr<adapters::ClaudeAccounts> accounts = nullptr);

// The compaction window the chat service works with (tokens): the configured text read as a token count, none
// when unset or unreadable. The engine gets the text as written.
std::optional<std::uint64_t> chat_compact_window(const Config& config);

// Why the echo engine may not start on this configuration: the echo engine against a PostgreSQL database
// without TAVREL_ALLOW_ECHO_DB exactly "1". None when it may start.
inline constexpr std::string_view kEchoOnDatabaseText =
    "echo 엔진은 Postgres(TAVREL_DB_URL)에 붙지 않는다. 시험이면 DB 주소를 빼라";
std::optional<Error> echo_guard(const Config& config, const settings::EnvLookup& env = settings::process_env);

// Whether the test hook TAVREL_TEST_HOLD_CLOSES is set (exactly "1"): the chat service then runs with
// app::hold_closes's timings, and the start warns that it does.
bool hold_closes_asked(const settings::EnvLookup& env = settings::process_env);

// What the context report and the file view show of the configuration, with the home folder they look in.
adapters::context::ContextSettings context_settings(const Config& config, const std::filesystem::path& home);

// The reconcile loop's interval from TAVREL_RECONCILE_SECS (not 0), capped at a hundred years.
std::chrono::milliseconds reconcile_interval(std::uint64_t secs);

// ---- the application ----

struct App {
  std::shared_ptr<adapters::http::Service> router;  // what the HTTP server serves
  std::shared_ptr<app::ChatService> chat;
  std::shared_ptr<app::TunnelState> tunnel;  // the hub's tunnel token and the supervisor's status
  std::shared_ptr<const adapters::s3_relay::Relay> relay;  // the large-upload relay; none without a bucket
  // Starts the fleet membership watch and, unless TAVREL_RECONCILE_SECS is 0, the reconcile loop as tasks of the
  // loop (shutdown ends them); the entry calls it once it serves.
  std::function<void()> start_fleet_watch;
  // Starts the cards worker (subscribed to the bus when the router was built) as a task of the loop; likewise.
  std::function<void()> start_cards_worker;
  // The host routes' object (phone-note keepers, the processor sampler) and the terminal service: the entry
  // starts the terminal sweep once it serves and stops both at the shutdown.
  std::shared_ptr<adapters::host::HostAccess> host;
  std::shared_ptr<adapters::http_terminal::TermApi> terminal;
  // The hub's channel names (settled from the stored preference), which the stores, the chat service and the
  // routes share.
  std::shared_ptr<app::onboarding::ChannelList> channels;
  // The watch that ends what a taken-back signed token holds open; the entry starts it once it serves.
  std::shared_ptr<adapters::token_guard::HeldCredentials> held;
  // The chat event bus and the chat event streams opened on it: at the stop the streams take the last events (those
  // of the answers the drain cut) before the server ends them.
  std::shared_ptr<adapters::BroadcastBus> bus;
  std::shared_ptr<adapters::events::StreamRoll> chat_streams;
};

// Builds the application: folders, account pool, engine, side models, store, blobs, bus, clock, chat service,
// channel list, tunnel supervisor and router. Runs once, on the start-up task, before anything is served; the
// first failing step's error ends it (what the earlier steps made stays). `env` is where the settings that
// the assembly reads itself come from. `side_loops` are the runtime's single-threaded loops: the claude engine
// spreads its processes over them (none: each process runs on the loop of the turn that started it).
boost::asio::awaitable<Result<App>> build_app(const Config& config,
                                              settings::EnvLookup env = settings::process_env,
                                              std::vector<boost::asio::any_io_executor> side_loops = {});

}  // namespace tavrel::assemble
