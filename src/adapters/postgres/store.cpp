#include "adapters/postgres/store.hpp"

#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <pqxx/except>

#include "adapters/postgres/attachments.hpp"
#include "adapters/postgres/messages.hpp"
#include "adapters/postgres/migrations.hpp"
#include "adapters/postgres/prefs.hpp"
#include "adapters/postgres/queue.hpp"
#include "adapters/postgres/threads.hpp"
#include "domain/chat/message_json.hpp"
#include "domain/chat/thread_json.hpp"
#include "support/core/json/record.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {
namespace {

namespace asio = boost::asio;

constexpr std::string_view log_target = "tavrel_server::adapters::pg_store";

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// A statement that owns its text, for a trip that may outlive its caller.
struct OwnedStatement {
  std::string sql;
  pg::Params values;
  pg::Connection::Planning planning;
};

template <class E>
std::string_view word_of(E value) {
  return json::Describe<E>::words[static_cast<std::size_t>(value)];
}

}  // namespace

namespace pg_store {

std::string_view state_text(domain::ThreadState state) { return word_of(state); }
std::string_view author_text(domain::Author author) { return word_of(author); }
std::string_view delivery_text(domain::Delivery delivery) { return word_of(delivery); }

domain::Thread row_to_thread(const pqxx::row& row) {
  domain::Thread t;
  t.id = pg::text_at(row, 0);
  t.title = pg::text_at(row, 1);
  const std::string state = pg::text_at(row, 2);
  t.state = state == "running"  ? domain::ThreadState::running
            : state == "failed" ? domain::ThreadState::failed
                                : domain::ThreadState::idle;
  t.preview = pg::text_at(row, 3);
  t.updated_at_ms = pg::int_at(row, 4);
  t.message_count = static_cast<std::uint32_t>(pg::int_at(row, 5));
  t.marks.archived = pg::bool_at(row, 6);
  t.marks.pinned = pg::bool_at(row, 7);
  t.marks.channel = pg::opt_text_at(row, 8);
  t.marks.alias = pg::opt_text_at(row, 9);
  t.marks.read_at_ms = pg::opt_int_at(row, 10);
  t.marks.unread = pg::bool_at(row, 11);
  return t;
}

std::optional<domain::Usage> usage_at(const pqxx::row& row, int first) {
  auto input = pg::opt_int_at(row, first);
  if (!input) return std::nullopt;
  domain::Usage usage;
  usage.input = *input;
  usage.cached = pg::opt_int_at(row, first + 1).value_or(0);
  usage.output = pg::opt_int_at(row, first + 2).value_or(0);
  usage.cost_micros = pg::opt_int_at(row, first + 3);
  usage.tool_turns = pg::opt_int_at(row, first + 4);
  return usage;
}

domain::Message row_to_message(const pqxx::row& row) {
  domain::Message m;
  m.id = pg::text_at(row, 0);
  m.thread_id = pg::text_at(row, 1);
  const std::string author = pg::text_at(row, 2);
  m.author = author == "user"     ? domain::Author::user
             : author == "system" ? domain::Author::system
                                  : domain::Author::agent;
  m.text = pg::text_at(row, 3);
  const std::string delivery = pg::text_at(row, 4);
  m.delivery = delivery == "streaming" ? domain::Delivery::streaming
               : delivery == "failed"  ? domain::Delivery::failed
                                       : domain::Delivery::done;
  m.created_at_ms = pg::int_at(row, 5);
  m.attachments = id_list_from_text(pg::text_at(row, 6));
  if (auto elapsed = pg::opt_int_at(row, 7)) {
    domain::Turn turn;
    turn.elapsed_ms = *elapsed;
    turn.context_tokens = pg::opt_int_at(row, 8);
    if (auto pct = pg::opt_int_at(row, 9)) turn.context_pct = static_cast<std::uint8_t>(*pct);
    turn.usage = usage_at(row, 10);
    m.turn = std::move(turn);
  }
  return m;
}

std::string strip_nul(std::string text) {
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0')
      out += replacement;
    else
      out += c;
  }
  return out;
}

std::string id_list_text(const std::vector<std::string>& ids) { return json::to_json_text(ids); }

std::vector<std::string> id_list_from_text(std::string_view text) {
  auto ids = json::from_json_text<std::vector<std::string>>(text);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

Error job_error(const std::exception& e) {
  std::string_view text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // A statement cancelled by the server (a statement time-out, a cancel request) is a time-out, not a fault.
  if (const auto* failed = dynamic_cast<const pqxx::sql_error*>(&e); failed && failed->sqlstate() == "57014") {
    return Error::timeout(std::string(text));
  }
  return Error::internal(std::string(text));
}

}  // namespace pg_store

namespace {

// pg_trgm makes trigrams only of the characters the database's LC_CTYPE calls letters or digits. Under "C"
// Hangul gets none, so the trigram index cannot narrow a Hangul search and reads all of itself instead:
// right answers, but slower the more messages there are. Said once at start; a failed check says nothing.
void warn_without_hangul_trigrams(pg::Connection& conn) {
  try {
    pg::Client client(conn);
    auto row = client.query_one("SELECT show_trgm('한글') = '{}'::text[], current_setting('lc_ctype')");
    if (!pg::bool_at(row, 0)) return;
    log::warn(log_target, "이 데이터베이스의 LC_CTYPE은 한글로 trigram을 만들지 않음 — 한글 검색이 색인 전체를 읽는다",
              {{"lc_ctype", pg::text_at(row, 1)}, {"needed", "C.UTF-8 같은 UTF-8 로캘"}});
  } catch (const std::exception&) {
  }
}

// What an earlier run left in the trigram index's pending list (up to 4 MB before the limit was lowered) goes
// into the index once at start, so that searches need not read through it. Best effort: a failure says nothing.
void take_in_pending_trigrams(pg::Connection& conn) {
  try {
    pg::Client client(conn);
    client.query_one("SELECT gin_clean_pending_list('messages_text_trgm'::regclass)");
  } catch (const std::exception&) {
  }
}

}  // namespace

namespace pg_store {

Error without_trigrams(std::string_view database, std::string_view user, std::string_view cause) {
  return Error::unavailable(fmt::format(
      "데이터베이스 {} 에 pg_trgm 확장이 없고 {} 사용자는 만들 수 없다 ({}): 관리자가 그 데이터베이스에서 "
      "`CREATE EXTENSION pg_trgm` 을 실행해야 한다",
      database, user, cause));
}

namespace {

bool install_never_works(const std::exception& e) {
  const auto* sql = dynamic_cast<const pqxx::sql_error*>(&e);
  if (!sql) return false;  // a connection lost on the way, among others
  // insufficient_privilege: "permission denied to create extension"; undefined_file: the server has no control
  // file for it; feature_not_supported: "extension … is not available" (how newer servers say the same). The
  // library gives some errors their own type without their SQLSTATE: both are looked at.
  if (dynamic_cast<const pqxx::insufficient_privilege*>(&e) || dynamic_cast<const pqxx::feature_not_supported*>(&e)) {
    return true;
  }
  const std::string& state = sql->sqlstate();
  return state == "42501" || state == "58P01" || state == "0A000";
}

}  // namespace

std::optional<Error> unusable_setting(const pg::ConnSettings& settings, std::string_view conninfo) {
  struct Choice {
    std::string_view keyword;
    std::vector<std::string_view> values;
    bool any_case = false;
  };
  static const std::vector<Choice> choices = {
      {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
      {"gssencmode", {"disable", "prefer", "require"}},
      {"channel_binding", {"disable", "prefer", "require"}},
      {"target_session_attrs", {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
      {"ssl_min_protocol_version", {"tlsv1", "tlsv1.1", "tlsv1.2", "tlsv1.3"}, true},
      {"ssl_max_protocol_version", {"tlsv1", "tlsv1.1", "tlsv1.2", "tlsv1.3"}, true},
  };
  auto refused = [&](std::string text) { return Error::invalid(pg::mask_passwords(text, conninfo)); };
  for (const Choice& choice : choices) {
    const std::optional<std::string> value = settings.value(choice.keyword);
    if (!value || value->empty()) continue;
    const std::string seen = choice.any_case ? text::to_lower(*value) : *value;
    if (std::find(choice.values.begin(), choice.values.end(), seen) == choice.values.end())
      return refused(fmt::format("invalid {} value: \"{}\"", choice.keyword, *value));
  }
  for (std::string_view keyword :
       {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
        "tcp_user_timeout"}) {
    const std::optional<std::string> value = settings.value(keyword);
    if (!value || value->empty()) continue;
    std::string_view number = text::trim(*value);
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) number.remove_prefix(1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
      return refused(fmt::format("invalid integer value \"{}\" for connection option \"{}\"", *value, keyword));
  }
  return std::nullopt;
}

Error trigram_install_failure(const std::exception& e, std::string_view database, std::string_view user) {
  if (!install_never_works(e)) return job_error(e);
  // The server's first line says why ("permission denied to create extension …"); its hint is ours to give.
  std::string_view cause = e.what();
  cause = cause.substr(0, cause.find('\n'));
  if (cause.starts_with("ERROR:")) cause = text::trim(cause.substr(6));
  return without_trigrams(database, user, cause);
}

}  // namespace pg_store

namespace {

// Sends a cancel request from the blocking pool (`before`, the store's StoreHooks::before_cancel, first). It reaches
// the server some time later and stops whatever the connection's server process runs then: the connection it names
// must never serve anyone else.
void send_cancel(std::function<void()> cancel, std::function<void()> before) {
  async::post_blocking([cancel = std::move(cancel), before = std::move(before)] {
    if (before) before();
    cancel();
  });
}

}  // namespace

// Between a read's job (or the start's migration) on the blocking pool and its caller: a caller that leaves while
// the job runs its statements has the server cancel them (the job itself runs on to its end, and its connection is
// not reused: the cancel may reach the server only after the statements have ended, and would stop the next user's).
struct PgStore::Leaving {
  explicit Leaving(std::function<void()> before_cancel) : before_cancel(std::move(before_cancel)) {}

  const std::function<void()> before_cancel;  // StoreHooks::before_cancel
  std::mutex mu;
  std::function<void()> cancel;  // while the job's statements run
  bool left = false;
  bool cancelled = false;  // a cancel went out for the job's connection
  // Before the statements go out: false when the caller has left already.
  bool begin(pg::Connection& conn) {
    std::lock_guard lock(mu);
    if (left) return false;
    cancel = conn.cancel_request();
    return true;
  }
  // Once the statements have ended: whether a cancel went out for them.
  bool end() {
    std::lock_guard lock(mu);
    cancel = nullptr;
    return cancelled;
  }
  void leave() {
    std::lock_guard lock(mu);
    left = true;
    if (!cancel) return;
    cancelled = true;
    send_cancel(std::exchange(cancel, nullptr), before_cancel);
  }
};

namespace {

// The schema's trigram index needs pg_trgm in the database: it is installed when missing and the migrating user
// may create it. A user that may not, or a server without the extension, is a fault no retry mends: the error is
// `unavailable`, not a connection's. Any other failure is retried like one.
Result<void> ensure_trigrams(pg::Client& client, const pg_store::StoreHooks& hooks) {
  auto row = client.query_one(
      "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname='pg_trgm'), current_database(), current_user");
  if (pg::bool_at(row, 0)) return ok();
  const std::string database = pg::text_at(row, 1);
  const std::string user = pg::text_at(row, 2);
  try {
    if (hooks.before_extension_install) hooks.before_extension_install();
    client.batch("CREATE EXTENSION IF NOT EXISTS pg_trgm");
  } catch (const std::exception& e) {
    return fail(pg_store::trigram_install_failure(e, database, user));
  }
  log::info(log_target, "pg_trgm 확장을 설치했다", {{"database", database}});
  return ok();
}

}  // namespace

Result<void> PgStore::migrate(const pg::ConnSettings& settings, const pg_store::StoreHooks& hooks) {
  Leaving staying(hooks.before_cancel);
  return migrate(settings, hooks, staying);
}

Result<void> PgStore::migrate(const pg::ConnSettings& settings, const pg_store::StoreHooks& hooks, Leaving& leaving) {
  auto conn = pg::Connection::open(settings);
  if (!conn) return fail(std::move(conn).error());
  // A start cut meanwhile has the server cancel what runs here (the wait for the migration lock above all), so that
  // no server process is left waiting for a caller that is gone. The connection is closed afterwards in any case.
  if (!leaving.begin(**conn)) return fail(Error::unavailable("시작을 멈춰 마이그레이션을 하지 않았다"));
  struct Ended {
    Leaving& leaving;
    ~Ended() { (void)leaving.end(); }
  } ended{leaving};
  try {
    pg::Client client(**conn);
    TAVREL_TRY(ensure_trigrams(client, hooks));
    // All pending migrations of this run in one transaction, under a lock that makes concurrent runs
    // against the database wait for each other.
    pg::Transaction tx(client);
    client.query_rows(fmt::format("SELECT pg_advisory_xact_lock({})", pg_migrations::lock_key));
    client.batch(
        "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
        "    version int PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())");
    std::set<int> applied;
    for (const auto& row : client.query_rows("SELECT version FROM schema_migrations")) applied.insert(row[0].as<int>());
    for (const auto& m : pg_migrations::all()) {
      if (applied.contains(m.version)) continue;
      client.batch(std::string(m.sql));
      client.execute("INSERT INTO schema_migrations(version) VALUES ($1)", pg::params(m.version));
      log::info(log_target, "마이그레이션 적용", {{"version", m.version}});
    }
    tx.commit();
  } catch (const std::exception& e) {
    return fail(pg_store::job_error(e));
  }
  warn_without_hangul_trigrams(**conn);
  take_in_pending_trigrams(**conn);
  return ok();
}

asio::awaitable<Result<PgStore>> PgStore::connect(std::string url, std::optional<std::string> owner,
                                                  std::shared_ptr<async::AsyncClock> clock,
                                                  pg_store::ConnectRetry retry, pg::PoolSettings pool,
                                                  pg_store::StoreHooks hooks) {
  auto settings = pg::ConnSettings::parse(url);
  if (!settings) co_return fail(std::move(settings).error());
  // What libpq would refuse at every attempt ends the start now, as a string that does not parse does.
  if (auto unusable = pg_store::unusable_setting(*settings, url)) co_return fail(std::move(*unusable));
  // Whatever a failure says (the server's, libpq's or the library's text), it never shows the URL's password.
  auto masked = [&url](Error error) {
    error.text = pg::mask_passwords(error.text, url);
    error.detail = pg::mask_passwords(error.detail, url);
    return error;
  };
  // The schema belongs to the owner user when one is named; the pool works as the string's user.
  pg::ConnSettings migration = owner ? settings->with_user(*owner) : *settings;
  migration = migration.with_connect_timeout(pool.connect_s);
  std::int64_t wait_ms = retry.first_wait_ms;
  for (int failures = 0;; ++failures) {
    auto leaving = std::make_shared<Leaving>(hooks.before_cancel);
    auto attempt = [migration, hooks, leaving] { return migrate(migration, hooks, *leaving); };
    // A start cut while the attempt runs (the cancellation resumes it at once, the attempt runs on alone) cancels the
    // attempt's statements on the server as it goes.
    struct Cut {
      Leaving& leaving;
      bool ended = false;
      ~Cut() {
        if (!ended) leaving.leave();
      }
    } cut{*leaving};
    auto done = co_await async::on_blocking_pool(std::move(attempt));
    cut.ended = true;
    if (done) break;
    // A database that lacks what the schema needs stays so however often it is asked.
    Error error = masked(std::move(done).error());
    if (error.kind == ErrorKind::unavailable || failures >= retry.retries) co_return fail(std::move(error));
    log::warn(log_target, "Postgres 접속 실패 — 다시 본다",
              {{"error", error.text}, {"wait_s", static_cast<long long>(wait_ms / 1000)}});
    co_await clock->sleep_ms(wait_ms);
    wait_ms = std::min(wait_ms * 2, retry.max_wait_ms);
  }
  co_return PgStore(std::make_shared<pg::Pool>(std::move(*settings), pool, std::move(clock)),
                    std::move(hooks.before_cancel));
}

namespace {

// Waits on the caller's loop for the connection's socket: readable through a peeking receive, which looks at the
// socket itself before it waits (a bare wait could miss data that came just before it), writable through short
// sleeps (only a statement far larger than the socket's buffer ever waits for that). The socket stays libpq's.
// Each wait is cut short by the caller's cancellation through `slot`; an empty slot makes it wait for its end.
class TripSocket {
 public:
  TripSocket(const asio::any_io_executor& ex, int fd, asio::cancellation_slot slot) : socket_(ex), slot_(slot) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int family = AF_INET;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) family = address.ss_family;
    socket_.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd);
  }
  ~TripSocket() {
    boost::system::error_code ignored;
    socket_.release(ignored);
  }
  TripSocket(const TripSocket&) = delete;
  TripSocket& operator=(const TripSocket&) = delete;

  asio::awaitable<void> readable() {
    char byte = 0;
    auto [error, n] = co_await socket_.async_receive(
        asio::buffer(&byte, 1), asio::socket_base::message_peek,
        asio::bind_cancellation_slot(slot_, asio::as_tuple(asio::use_awaitable)));
    // A closed or failed socket is libpq's to report; only a cancellation ends the wait here.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  }
  asio::awaitable<void> writable() {
    asio::steady_timer pause(socket_.get_executor(), std::chrono::microseconds(200));
    co_await pause.async_wait(asio::bind_cancellation_slot(slot_, asio::use_awaitable));
  }

 private:
  asio::generic::stream_protocol::socket socket_;
  asio::cancellation_slot slot_;
};

}  // namespace

asio::awaitable<Result<std::vector<std::uint64_t>>> PgStore::trip(std::vector<pg::Client::Statement> statements) const {
  auto answer = co_await exchange(std::move(statements), Waits::to_end);
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::move(answer->affected);
}

asio::awaitable<Result<std::vector<pg::Connection::Row>>> PgStore::trip_rows(
    std::vector<pg::Client::Statement> statements) const {
  auto answer = co_await exchange(std::move(statements), Waits::abandonable);
  if (!answer) co_return fail(std::move(answer).error());
  if (answer->rows.empty()) co_return std::vector<pg::Connection::Row>{};
  co_return std::move(answer->rows.back());
}

asio::awaitable<Result<pg::Connection::Answer>> PgStore::exchange(std::vector<pg::Client::Statement> statements,
                                                                  Waits waits) const {
  using R = Result<pg::Connection::Answer>;
  auto lease = co_await pool_->acquire();
  if (!lease) co_return R(fail(std::move(lease).error()));
  pg::Connection* conn = lease->idle_connection();
  if (!conn) {
    // Opening a connection blocks: the whole trip goes to the blocking pool. An abandoned trip runs on alone, so
    // the job owns its statements' texts (a statement only refers to the caller's).
    std::vector<OwnedStatement> owned;
    owned.reserve(statements.size());
    for (auto& s : statements) owned.push_back({s.sql, std::move(s.values), s.planning});
    // An abandoned read is cancelled on the server as the caller leaves, as below.
    auto leaving = std::make_shared<Leaving>(before_cancel_);
    auto work = [lease = std::make_shared<pg::Lease>(std::move(*lease)), owned = std::move(owned),
                 leaving]() mutable -> R {
      std::vector<pg::Client::Statement> statements;
      statements.reserve(owned.size());
      for (auto& s : owned) statements.push_back({s.sql, std::move(s.values), s.planning});
      auto job = [&statements, &leaving](pg::Client& c) -> R {
        pg::Connection& conn = c.connection();
        if (!leaving->begin(conn)) return R(fail(Error::internal("the caller has gone")));
        // However the statements end, a connection a cancel went out for is closed, not given back.
        struct End {
          Leaving& leaving;
          pg::Connection& conn;
          ~End() {
            if (leaving.end()) conn.mark_broken();
          }
        } end{*leaving, conn};
        return conn.in_one_trip(pg::steps_of(statements));
      };
      R result = attempt(*lease, job);
      lease.reset();
      return result;
    };
    if (waits == Waits::to_end) co_return co_await async::on_blocking_pool_to_end(std::move(work));
    try {
      co_return co_await async::on_blocking_pool(std::move(work));
    } catch (...) {
      leaving->leave();
      throw;
    }
  }
  const auto ex = co_await asio::this_coro::executor;
  // A trip that runs to its end: its waits do not hear the caller's cancellation, nor does this coroutine thread
  // act on it between them (the thread's setting, put back once the answer is in); the cancellation is the
  // caller's once the trip has ended.
  const bool to_end = waits == Waits::to_end;
  const bool checks = co_await asio::this_coro::throw_if_cancelled();
  asio::cancellation_slot slot;
  if (to_end) co_await asio::this_coro::throw_if_cancelled(false);
  else slot = (co_await asio::this_coro::cancellation_state).slot();
  std::optional<pg::Connection::Answer> answer;
  std::optional<Error> error;
  bool cancelled = false;
  try {
    conn->begin_trip(pg::steps_of(statements), true);
    TripSocket socket(ex, conn->socket(), slot);
    while (!conn->flush_trip()) co_await socket.writable();
    while (!(answer = conn->read_trip())) {
      if (!conn->input_waiting()) co_await socket.readable();
    }
  } catch (const boost::system::system_error& e) {
    cancelled = e.code() == asio::error::operation_aborted;
    error = pg_store::job_error(e);
  } catch (const std::exception& e) {
    error = pg_store::job_error(e);
  }
  if (to_end) {
    co_await asio::this_coro::throw_if_cancelled(checks);
    cancelled = cancelled || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  }
  // A read abandoned while the server runs it is cancelled there too: the connection is thrown away below, but a
  // server busy with a statement notices its client gone only when it next sends to it.
  if (cancelled && conn->mid_trip()) send_cancel(conn->cancel_request(), before_cancel_);
  // An exchange cut short (a lost connection, a cancelled wait) leaves the connection unfit for reuse.
  if (conn->mid_trip() || !conn->still_open()) conn->mark_broken();
  // A cancelled caller is ended as any cancelled wait ends it.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (answer) co_return R(std::move(*answer));
  co_return R(fail(std::move(*error)));
}

app::Stores PgStore::stores(std::shared_ptr<const app::onboarding::ChannelList> channels) const {
  return app::Stores{
      .threads = std::make_shared<PgThreads>(*this, std::move(channels)),
      .messages = std::make_shared<PgMessages>(*this),
      .attachments = std::make_shared<PgAttachments>(*this),
      .prefs = std::make_shared<PgPrefs>(*this),
      .queue = std::make_shared<PgQueue>(*this),
  };
}

}  // namespace tavrel::adapters
