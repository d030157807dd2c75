#include "bootstrap/assemble.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "adapters/events/broadcast_bus.hpp"
#include "adapters/events/stream.hpp"
#include "adapters/claude/accounts.hpp"
#include "adapters/host/access.hpp"
#include "adapters/claude/engine/engine.hpp"
#include "adapters/claude/recapper.hpp"
#include "adapters/claude/suggester.hpp"
#include "adapters/claude/titler.hpp"
#include "adapters/programs/curl_link_titles.hpp"
#include "adapters/engines/demo_engine.hpp"
#include "adapters/engines/echo_engine.hpp"
#include "adapters/blobs/fs_blobs.hpp"
#include "adapters/calendar/kg.hpp"
#include "adapters/calendar/service.hpp"
#include "adapters/cards/card_call.hpp"
#include "adapters/cards/deck.hpp"
#include "adapters/cards/knowledge.hpp"
#include "adapters/api/api.hpp"
#include "adapters/api/terminal/term_api.hpp"
#include "adapters/terminal/pty.hpp"
#include "adapters/audit/console.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/reconcile.hpp"
#include "adapters/fleet/state_file.hpp"
#include "adapters/http/etag.hpp"
#include "adapters/http/guard/held_credentials.hpp"
#include "adapters/http/identity.hpp"
#include "adapters/programs/hub_tunnel.hpp"
#include "adapters/postgres_module/open.hpp"
#include "adapters/programs/s3_relay.hpp"
#include "adapters/sqlite/store.hpp"
#include "app/chat/uploads.hpp"
#include "app/cards/service.hpp"
#include "app/cards/worker.hpp"
#include "app/chat/write_version.hpp"
#include "app/fleet/membership.hpp"
#include "support/async/allocator.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/blocking.hpp"
#include "support/async/task.hpp"
#include "support/core/config.hpp"
#include "support/core/log.hpp"
#include "support/core/settings.hpp"
#include "support/core/text.hpp"

namespace tavrel::assemble {
namespace {

namespace asio = boost::asio;

// Case-blind comparison of ASCII letters; both sides must have the same length.
bool same_ascii_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<void> create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::internal(folder.string() + ": " + ec.message()));
  return ok();
}

// The waits of the answer path's store retries (app::PipelineTimings::store_retry_ms) from TAVREL_STORE_RETRY_MS:
// milliseconds, comma-separated, each from 1 to 60000. Unset, or a value that does not read: the defaults.
std::vector<std::int64_t> store_retry_waits(const settings::EnvLookup& env) {
  const std::vector<std::int64_t> defaults = app::PipelineTimings{}.store_retry_ms;
  auto value = settings::env_var("TAVREL_STORE_RETRY_MS", env);
  if (!value) return defaults;
  std::vector<std::int64_t> waits;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    auto n = parse_unsigned(text::trim(rest.substr(0, comma)), 60'000);
    if (!n || *n == 0) {
      log::warn("tavrel_server::bootstrap", "TAVREL_STORE_RETRY_MS 를 읽지 못해 기본값을 쓴다", {{"value", *value}});
      return defaults;
    }
    waits.push_back(static_cast<std::int64_t>(*n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return waits;
}

std::shared_ptr<app::Engine> build_engine(const Config& config, std::vector<asio::any_io_executor> loops,
                                          std::shared_ptr<adapters::ClaudeAccounts> accounts) {
  switch (engine_kind(config.engine)) {
    case EngineKind::demo: return std::make_shared<adapters::DemoEngine>();
    case EngineKind::echo: return std::make_shared<adapters::EchoEngine>();
    case EngineKind::claude: break;
  }
  auto engine_config = adapters::ClaudeCliConfig::from_config(config);
  auto engine = std::make_shared<adapters::ClaudeCliEngine>(std::move(engine_config), std::move(accounts));
  engine->use_loops(std::move(loops));
  return engine;
}

}  // namespace

EngineKind engine_kind(std::string_view engine) {
  if (same_ascii_word(engine, "demo")) return EngineKind::demo;
  if (same_ascii_word(engine, "echo")) return EngineKind::echo;
  return EngineKind::claude;
}

app::SideModels side_models(const Config& config, std::shared_ptr<adapters::ClaudeAccounts> accounts) {
  const SideModelPlan plan = side_model_plan(config);
  app::SideModels side;
  if (!config.title_model) return side;
  const std::string& model = *config.title_model;
  if (plan.titler)
    side.titler = std::make_shared<adapters::ClaudeCliTitler>(config.claude_bin, model, config.title_timeout_ms, accounts);
  if (plan.suggester)
    side.suggester = std::make_shared<adapters::ClaudeCliSuggester>(config.claude_bin, model, config.suggest_timeout_ms,
                                                                    accounts);
  if (plan.recapper)
    side.recapper = std::make_shared<adapters::ClaudeCliRecapper>(config.claude_bin, model, config.recap_timeout_ms, accounts);
  if (plan.link_titles) side.link_titles = std::make_shared<adapters::CurlLinkTitles>(config.link_title_timeout_secs);
  return side;
}

SideModelPlan side_model_plan(const Config& config) {
  if (engine_kind(config.engine) != EngineKind::claude || !config.title_model) return {};
  return SideModelPlan{.titler = true,
                       .suggester = true,
                       .recapper = true,
                       .link_titles = config.link_title_timeout_secs != 0};
}

std::optional<std::uint64_t> chat_compact_window(const Config& config) {
  if (!config.compact_window) return std::nullopt;
  return parse_token_count(*config.compact_window);
}

std::optional<Error> echo_guard(const Config& config, const settings::EnvLookup& env) {
  if (engine_kind(config.engine) != EngineKind::echo || !config.db_url) return std::nullopt;
  if (settings::env_var("TAVREL_ALLOW_ECHO_DB", env) == "1") return std::nullopt;
  return Error::invalid(std::string(kEchoOnDatabaseText));
}

bool hold_closes_asked(const settings::EnvLookup& env) {
  return settings::env_var("TAVREL_TEST_HOLD_CLOSES", env) == "1";
}

adapters::context::ContextSettings context_settings(const Config& config, const std::filesystem::path& home) {
  adapters::context::ContextSettings out;
  out.engine = config.engine;
  out.claude_bin = config.claude_bin;
  out.permission_mode = config.permission_mode;
  out.work_dir_text = config.work_dir;
  out.model = config.model;
  out.side_model = config.title_model;
  out.stall_ms = config.stall_ms;
  out.home = home;
  if (config.work_dir) out.work_dir = std::filesystem::path(*config.work_dir);
  return out;
}

std::chrono::milliseconds reconcile_interval(std::uint64_t secs) {
  // Past this the loop would only ever wake on a signal anyway; the cap keeps the milliseconds in range.
  constexpr std::uint64_t kLongestSecs = 100ULL * 365 * 24 * 3600;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, kLongestSecs)) * 1000);
}

namespace {

// The terminal sessions service with its production pieces, wrapped in the state of the terminal routes.
std::shared_ptr<adapters::http_terminal::TermApi> terminal_service(const Config& config, bool enabled,
                                                                   std::shared_ptr<const Clock> clock,
                                                                   const settings::EnvLookup& env) {
  adapters::terminal::LaunchSettings launch;
  launch.claude_bin = config.claude_bin;
  launch.work_dir = config.work_dir;
  auto service = app::terminal::TerminalService::create(
      std::make_shared<adapters::terminal::PosixPtyPort>(), adapters::terminal::make_launcher(std::move(launch)),
      adapters::terminal::make_killer(), std::move(clock), app::terminal::TermConfig{});
  return adapters::http_terminal::TermApi::create(std::move(service), enabled, env);
}

// What the first steps make and the later ones share.
struct Core {
  asio::any_io_executor executor;  // the services' tasks spread over the whole loop
  std::filesystem::path data_dir;
  std::shared_ptr<adapters::ClaudeAccounts> accounts;  // the one pool of the hub
  std::shared_ptr<app::Engine> engine;
  // The clock of the chat service; the store stamps its preference history with it too.
  std::shared_ptr<async::SystemClock> clock;
  // The hub's channel names: the stores, the chat service and the routes all read this one list.
  std::shared_ptr<app::onboarding::ChannelList> channels;
  app::Stores stores;
  // The writes to the SQLite file are all this hub's (its data folder is locked), so the list answers may keep
  // their validators until the next write. PostgreSQL may be shared with other hubs: there every list is read
  // (none).
  std::shared_ptr<app::WriteVersion> writes;
  std::shared_ptr<adapters::FsBlobs> blobs;
  std::shared_ptr<adapters::BroadcastBus> bus;
};

// The store: PostgreSQL when a database URL is set (its schema brought up to date, with retries), else
// chat.db in the data folder. Fills the core's stores and, for SQLite, its write version.
asio::awaitable<Result<void>> open_stores(const Config& config, Core& core) {
  if (config.db_url) {
    auto pg = co_await adapters::postgres_module::connect(*config.db_url, config.db_owner, core.clock, core.channels);
    if (!pg) co_return fail(pg.error());
    core.stores = *pg;
  } else {
    // Off the loop threads: a file another program holds locked keeps the open waiting for it (up to the busy
    // limit), and a stop signal must still end the start at once.
    auto open = [path = config.db_path, clock = core.clock] { return adapters::SqliteStore::open(path, clock); };
    auto sqlite = co_await async::on_blocking_pool(std::move(open));
    if (!sqlite) co_return fail(sqlite.error());
    core.writes = std::make_shared<app::WriteVersion>();
    core.stores = app::counting_writes(sqlite->stores(core.channels), core.writes);
  }
  co_return ok();
}

// The folders, the account pool, the engine (and, into `side`, the side models), the store, the blobs and the
// event bus, in that order.
asio::awaitable<Result<Core>> open_core(const Config& config, const settings::EnvLookup& env,
                                        std::vector<asio::any_io_executor> side_loops, app::SideModels& side) {
  Core core;
  core.executor = async::loop_executor(co_await asio::this_coro::executor);
  core.data_dir = settings::data_dir(env);

  // Folders: the blobs folder (and with it the data folder), and the database file's folder.
  TAVREL_CO_TRY(create_folder(config.blobs_dir));
  if (config.db_path.has_parent_path()) TAVREL_CO_TRY(create_folder(config.db_path.parent_path()));

  // The account pool looks its tokens up (a program run each), so it is built off the loop threads.
  // The one pool of the hub goes to the engine, the side models and the host routes.
  auto load_pool = [data_dir = core.data_dir, env] { return adapters::claude_accounts::load_pool(data_dir, env); };
  core.accounts = co_await async::on_blocking_pool(std::move(load_pool));

  core.engine = build_engine(config, std::move(side_loops), core.accounts);
  side = side_models(config, core.accounts);

  core.clock = std::make_shared<async::SystemClock>();
  core.channels = std::make_shared<app::onboarding::ChannelList>();  // settled once the chat service exists
  TAVREL_CO_TRY(co_await open_stores(config, core));

  auto blobs = adapters::FsBlobs::open(config.blobs_dir);
  if (!blobs) co_return fail(blobs.error());
  core.blobs = *blobs;
  // Bodies a crash left without their record. Before the hub serves, so no upload is between its two writes.
  if (auto swept = co_await app::remove_unrecorded_bodies(*core.stores.attachments, *core.blobs); !swept) {
    log::warn("tavrel_server::bootstrap", "기록 없는 첨부 본문을 치우지 못했다", {{"error", swept.error().text}});
  } else if (*swept > 0) {
    log::info("tavrel_server::bootstrap", "기록 없는 첨부 본문을 치웠다", {{"files", *swept}});
  }
  core.bus = std::make_shared<adapters::BroadcastBus>(adapters::BroadcastBus::kRingCapacity,
                                                      adapters::BroadcastBus::kKeep);
  co_return core;
}

std::shared_ptr<app::ChatService> chat_service(const Config& config, const settings::EnvLookup& env, const Core& core,
                                               app::SideModels side) {
  app::ChatServiceDeps deps;
  deps.compact_window = chat_compact_window(config);
  deps.rollover_pct = config.rollover_pct;
  deps.stores = core.stores;
  deps.blobs = core.blobs;
  deps.bus = core.bus;
  deps.engine = core.engine;
  deps.clock = core.clock;
  deps.channels = core.channels;
  deps.side = std::move(side);
  deps.executor = core.executor;
  deps.timings.store_retry_ms = store_retry_waits(env);
  // A test hook: a close the store refused waits for the stop (or a later close or send of its thread) instead of
  // being tried again by itself, so that an end-to-end test can tell the stop's write apart.
  if (hold_closes_asked(env)) deps.timings = app::hold_closes(std::move(deps.timings));
  return app::ChatService::create(std::move(deps));
}

// The fleet hub and its audit log, which also records the refused credentials of every token check.
struct Fleet {
  std::shared_ptr<adapters::fleet::FleetHub> hub;
  std::shared_ptr<adapters::fleet::AuditLog> audit;
};

adapters::fleet::FleetTiming fleet_timing(const settings::EnvLookup& env) {
  adapters::fleet::FleetTiming timing;
  if (auto ms = settings::env_var("TAVREL_FLEET_HELLO_MS", env)) {
    if (auto n = parse_unsigned(text::trim(*ms), 3'600'000); n && *n > 0) timing.hello = std::chrono::milliseconds(*n);
  }
  if (auto ms = settings::env_var("TAVREL_FLEET_WRITE_MS", env)) {
    if (auto n = parse_unsigned(text::trim(*ms), 3'600'000); n && *n > 0) timing.write = std::chrono::milliseconds(*n);
  }
  return timing;
}

// The fleet hub over fleet-state.json (a file that is there but cannot be read stops the start; one that does
// not parse is set aside and the hub starts empty) and the fleet audit log.
Result<Fleet> open_fleet(const Config& config, const settings::EnvLookup& env, const Core& core) {
  auto hub = adapters::fleet::FleetHub::open(std::make_shared<adapters::fleet::JsonFleetState>(config.fleet_state_file),
                                             fleet_timing(env));
  if (!hub) return fail(hub.error());
  auto audit = std::make_shared<adapters::fleet::AuditLog>(config.fleet_audit_file, core.clock);
  // The act line of a change a crash left between its save and its line.
  (*hub)->mend_noted_act(*audit);
  return Fleet{*hub, std::move(audit)};
}

// The membership watch runs for as long as the hub serves: the entry starts it (a loop run to its end, as in
// the assembly's tests, must not wait on it). The reconcile loop likewise, every reconcile_secs seconds (none
// for 0).
std::function<void()> fleet_watch_starter(const Config& config, const Core& core, const Fleet& fleet) {
  return [executor = core.executor, hub = fleet.hub, bus = core.bus, clock = core.clock, fleet_audit = fleet.audit,
          secs = config.reconcile_secs] {
    // Subscribed at once, so no event published after the start is missed.
    async::Task::spawn(executor,
                       app::fleet::membership_watch(hub->subscribe(), bus, clock, hub->timing().membership_quiet),
                       "fleet membership watch");
    if (secs != 0) {
      adapters::fleet::spawn_reconcile(executor, adapters::fleet::Reconciler{hub, fleet_audit, clock},
                                       reconcile_interval(secs));
    }
  };
}

// The upload relay exists only with a bucket (none otherwise).
Result<std::shared_ptr<const adapters::s3_relay::Relay>> upload_relay(const Config& config, const settings::EnvLookup& env,
                                                                      const Core& core) {
  auto setting = adapters::s3_relay::from_settings(config.s3_bucket, config.s3_region, config.s3_profile, core.clock,
                                                   core.executor, env);
  if (!setting) return fail(setting.error());
  std::shared_ptr<const adapters::s3_relay::Relay> relay;
  if (*setting) relay = std::make_shared<const adapters::s3_relay::Relay>(std::move(**setting));
  return relay;
}

// The host routes' object: tools, caches, the phone note and its keeper, the account pool, the answers of the
// usage report on the chat clock.
std::shared_ptr<adapters::host::HostAccess> host_access(const Config& config, const Core& core) {
  adapters::host::HostAccessOptions host;
  host.accounts = core.accounts;
  host.adb_file = config.adb_file;
  host.adb_keeper = config.adb_keeper;
  host.messages = core.stores.messages;
  host.wall = core.clock;
  return std::make_shared<adapters::host::HostAccess>(std::move(host));
}

// The services the routes reach besides the core's.
struct Edge {
  std::shared_ptr<app::ChatService> chat;
  Fleet fleet;
  std::shared_ptr<const adapters::token_guard::IdentitySource> identity;
  std::shared_ptr<adapters::token_guard::HeldCredentials> held;
  std::shared_ptr<adapters::audit::ConsoleAudit> console_audit;
  std::shared_ptr<const adapters::s3_relay::Relay> relay;
  std::shared_ptr<adapters::host::HostAccess> host;
  std::shared_ptr<adapters::http_terminal::TermApi> terminal;
};

// The state every route sees, with the deck the routes and the cards worker share, the calendar and the
// knowledge inbox.
adapters::http_api::ApiState api_state(const Config& config, const settings::EnvLookup& env, const Core& core,
                                       const Edge& edge) {
  adapters::http_api::ApiState state(core.clock);
  state.hub_token = config.token;
  state.relay = edge.relay;
  state.engine_name = edge.chat->engine_name();
  state.events = core.bus;
  state.chat_streams = std::make_shared<adapters::events::StreamRoll>();
  state.chat = edge.chat;
  if (core.writes) state.list_etags = std::make_shared<adapters::http::ListEtags>(core.writes);
  state.work_dir = config.work_dir;
  state.context = std::make_shared<const adapters::context::ContextSettings>(
      context_settings(config, settings::home_dir(env)));
  state.data_dir = core.data_dir;
  state.profile_file = config.profile_file;
  state.identity = edge.identity;
  state.held = edge.held;
  state.console_audit = edge.console_audit;
  state.fleet = edge.fleet.hub;
  state.fleet_audit = edge.fleet.audit;
  state.fleet_audit_path = config.fleet_audit_file;
  state.denials = edge.fleet.audit;
  // The replaced-token marks are worked out once from the data folder (and the file brought up to date); the
  // HQ-ops secret is made here and kept while the hub runs.
  auto access = std::make_shared<adapters::http_api::AccessSettings>();
  access->marks = adapters::token_guard::TokenMarks::load(core.data_dir, config.token);
  state.access = std::move(access);
  state.env = env;
  state.host = edge.host;
  state.terminal = edge.terminal;
  state.channels = core.channels;
  // The deck the routes and the cards worker share. The worker subscribes to the bus when it is made, before
  // any route exists, so it misses no event; the entry starts it once the hub serves.
  auto deck = std::make_shared<adapters::cards::Deck>(adapters::cards::DeckOptions{core.clock, env, core.data_dir});
  state.cards = std::make_shared<app::cards::CardService>(app::cards::CardPorts{
      std::move(deck), std::make_shared<adapters::cards::KgTool>(adapters::kg::KgRunner{env}), edge.chat, core.bus,
      core.clock});
  // The calendar (with the process environment, as the calendar command reads it) and the knowledge inbox.
  state.calendar = std::make_shared<adapters::calendar::CalendarService>();
  state.kg_inbox = std::make_shared<adapters::kg::KgInbox>();
  return state;
}

}  // namespace

asio::awaitable<Result<App>> build_app(const Config& config, settings::EnvLookup env,
                                       std::vector<asio::any_io_executor> side_loops) {
  async::tune_allocator();
  app::SideModels side;
  auto core = co_await open_core(config, env, std::move(side_loops), side);
  if (!core) co_return fail(core.error());

  Edge edge;
  edge.chat = chat_service(config, env, *core, std::move(side));
  auto channels = co_await app::onboarding::settle_channels(core->stores.prefs, core->stores.threads, *core->channels);
  if (!channels) co_return fail(channels.error());

  auto fleet = open_fleet(config, env, *core);
  if (!fleet) co_return fail(fleet.error());
  edge.fleet = *fleet;
  std::function<void()> start_fleet_watch = fleet_watch_starter(config, *core, edge.fleet);

  // The hub's identity (absent file: none; a broken one stops the start, naming the file) and the console
  // audit log.
  auto identity = adapters::token_guard::HubIdentityFile::open(core->data_dir / adapters::token_guard::kIdentityFile);
  if (!identity) co_return fail(identity.error());
  edge.identity = std::move(*identity);
  edge.held = std::make_shared<adapters::token_guard::HeldCredentials>(edge.identity);
  edge.console_audit = adapters::audit::ConsoleAudit::open(core->data_dir);

  // The tunnel supervisor idles until the hub holds a tunnel token; TAVREL_TUNNEL "off" or "0" keeps it off.
  // The token the hub starts with comes from TAVREL_TUNNEL_TOKEN (unset: none).
  auto tunnel = std::make_shared<app::TunnelState>(settings::env_var("TAVREL_TUNNEL_TOKEN", env));
  adapters::hub_tunnel::start(tunnel, core->executor);

  // The terminals: sessions on pseudo-terminals of this machine (the entry starts their sweep when it serves).
  edge.terminal = terminal_service(config, adapters::http_terminal::terminal_enabled(env), core->clock, env);

  auto relay = upload_relay(config, env, *core);
  if (!relay) co_return fail(relay.error());
  edge.relay = *relay;
  edge.host = host_access(config, *core);

  adapters::http_api::ApiState state = api_state(config, env, *core, edge);
  // Collection follows TAVREL_SCHEDULES as it is now, with the card call in the hub's environment; one run at a time
  // per data folder: its lock file lies there.
  app::cards::WorkerOptions cards_worker;
  cards_worker.collect_enabled = env("TAVREL_SCHEDULES").has_value();
  adapters::cards::CollectOptions collect;
  collect.lock_path = core->data_dir / "cards-collect.lock";
  collect.call.tools.env = env;
  cards_worker.collect = adapters::cards::collect_ports(std::move(collect));
  std::function<void()> start_cards_worker =
      app::cards::spawn_worker(state.cards, core->executor, std::move(cards_worker));
  auto chat_streams = state.chat_streams;
  auto router = adapters::http_api::build_router(std::move(state));

  co_return App{std::move(router),          std::move(edge.chat),      std::move(tunnel),
                 std::move(edge.relay),      std::move(start_fleet_watch), std::move(start_cards_worker),
                 std::move(edge.host),       std::move(edge.terminal),  core->channels,
                 std::move(edge.held),       core->bus,                 std::move(chat_streams)};
}

}  // namespace tavrel::assemble
