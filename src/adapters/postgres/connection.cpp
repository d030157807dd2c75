#include "adapters/postgres/connection.hpp"

#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include <exception>
#include <memory>
#include <string>
#include <new>

#include <pqxx/connection_base>
#include <pqxx/connectionpolicy>
#include <pqxx/errorhandler>
#include <pqxx/except>

#include "support/core/text.hpp"
#include "support/core/uri.hpp"

namespace tavrel::adapters::pg {
namespace {

constexpr std::string_view kMask = "****";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void add_secret(std::vector<std::string>& out, std::string_view value) {
  if (value.empty()) return;
  out.emplace_back(value);
  std::string decoded = uri::decode(value);
  if (decoded != value) out.push_back(std::move(decoded));
}

// A value after "=" in key=value form, from `at`: single-quoted with backslash escapes, or up to a blank (a
// backslash escapes there too). Gives the value as written and as libpq reads it; `at` ends after it.
std::pair<std::string_view, std::string> keyword_value(std::string_view text, std::size_t& at) {
  const bool quoted = at < text.size() && text[at] == '\'';
  if (quoted) ++at;
  const std::size_t start = at;
  std::string read;
  while (at < text.size()) {
    const char c = text[at];
    if (quoted ? c == '\'' : is_space(c)) break;
    if (c == '\\' && at + 1 < text.size()) {
      read += text[at + 1];
      at += 2;
      continue;
    }
    read += c;
    ++at;
  }
  std::string_view written = text.substr(start, at - start);
  if (quoted && at < text.size()) ++at;
  return {written, std::move(read)};
}

// The passwords a connection string gives, as written and decoded.
std::vector<std::string> passwords_of(std::string_view conninfo) {
  std::vector<std::string> out;
  const auto scheme = conninfo.find("://");
  if (conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://")) {
    std::string_view rest = conninfo.substr(scheme + 3);
    const auto query = rest.find('?');
    // libpq ends the user info at the first "@" before a "/"; the last one before the query is taken here, so
    // that a password holding a raw "@" or "/" is still hidden whole.
    std::string_view head = rest.substr(0, query);
    if (auto at = head.rfind('@'); at != std::string_view::npos) {
      std::string_view info = head.substr(0, at);
      if (auto colon = info.find(':'); colon != std::string_view::npos) add_secret(out, info.substr(colon + 1));
    }
    if (query != std::string_view::npos) {
      std::string_view params = rest.substr(query + 1);
      while (!params.empty()) {
        const auto amp = params.find('&');
        std::string_view param = params.substr(0, amp);
        if (auto eq = param.find('='); eq != std::string_view::npos &&
                                       text::iequals_ascii(uri::decode(param.substr(0, eq)), "password")) {
          add_secret(out, param.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
      }
    }
    return out;
  }
  // key=value form: every "password = value", however the rest of the text reads.
  std::size_t at = 0;
  while ((at = conninfo.find('=', at)) != std::string_view::npos) {
    std::size_t key_end = at;
    while (key_end > 0 && is_space(conninfo[key_end - 1])) --key_end;
    std::size_t key_start = key_end;
    while (key_start > 0 && !is_space(conninfo[key_start - 1]) && conninfo[key_start - 1] != '=') --key_start;
    ++at;
    if (!text::iequals_ascii(conninfo.substr(key_start, key_end - key_start), "password")) continue;
    while (at < conninfo.size() && is_space(conninfo[at])) ++at;
    auto [written, read] = keyword_value(conninfo, at);
    add_secret(out, written);
    add_secret(out, read);
  }
  return out;
}

void replace_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kMask.size())) {
    text.replace(at, what.size(), kMask);
  }
}

// Where a URL's user info or a quoted value ends in a message.
bool ends_url_part(char c) { return is_space(c) || c == '"' || c == '\'' || c == '/' || c == '?'; }

// The passwords of URLs and password= values the message itself shows.
void mask_shown(std::string& text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_url_part(text[end])) ++end;
    const auto info_end = std::string_view(text).substr(start, end - start).rfind('@');
    if (info_end == std::string_view::npos) continue;
    const auto colon = std::string_view(text).substr(start, info_end).find(':');
    if (colon == std::string_view::npos) continue;
    text.replace(start + colon + 1, info_end - colon - 1, kMask);
  }
  std::string lower = text::to_ascii_lower(text);
  for (std::size_t at = lower.find("password"); at != std::string::npos; at = lower.find("password", at + 1)) {
    std::size_t v = at + 8;
    while (v < text.size() && is_space(text[v])) ++v;
    if (v >= text.size() || text[v] != '=') continue;
    ++v;
    while (v < text.size() && is_space(text[v])) ++v;
    std::size_t end = v;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end) {
        if (text[end] == '\\') ++end;
      }
      end = std::min(end + 1, text.size());
    } else {
      while (end < text.size() && !is_space(text[end]) && text[end] != '&' && text[end] != '"') ++end;
    }
    if (end == v) continue;
    text.replace(v, end - v, kMask);
    lower.replace(v, end - v, kMask);
  }
}

// Opens with PQconnectdbParams and expand_dbname, so keywords listed after the connection string
// override it. Remembers the handle for the recycle check.
class ParamsPolicy final : public pqxx::connectionpolicy {
 public:
  explicit ParamsPolicy(std::vector<std::pair<std::string, std::string>> keywords)
      : pqxx::connectionpolicy(std::string()), keywords_(std::move(keywords)) {}

  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : keywords_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!conn) throw std::bad_alloc();
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
      throw pqxx::broken_connection(masked(message));
    }
    raw_ = conn;
    return conn;
  }
  handle do_dropconnect(handle orig) noexcept override {
    raw_ = nullptr;
    return pqxx::connectionpolicy::do_dropconnect(orig);
  }
  handle do_disconnect(handle orig) noexcept override {
    raw_ = nullptr;
    return pqxx::connectionpolicy::do_disconnect(orig);
  }

  PGconn* raw() const { return raw_; }

  // A message of libpq's with the passwords of the connection string handed to it (the expanded dbname) masked.
  std::string masked(std::string_view message) const {
    std::string out(message);
    for (const auto& [k, v] : keywords_) {
      if (k == "dbname") out = mask_passwords(out, v);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> keywords_;
  PGconn* raw_ = nullptr;
};

// Server notices (such as "already exists, skipping") are not the hub's business.
class QuietNotices final : public pqxx::errorhandler {
 public:
  explicit QuietNotices(pqxx::connection_base& c) : pqxx::errorhandler(c) {}
  bool operator()(const char[]) noexcept override { return false; }
};

}  // namespace

std::string mask_passwords(std::string_view message, std::string_view conninfo) {
  std::string out(message);
  auto secrets = passwords_of(conninfo);
  // The longest first, so that a part of one is never left of another.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) replace_all(out, secret);
  mask_shown(out);
  return out;
}

struct Connection::Impl final : pqxx::connection_base {
  explicit Impl(std::vector<std::pair<std::string, std::string>> keywords)
      : pqxx::connection_base(policy), policy(std::move(keywords)) {
    init();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // A lost connection is thrown away by the pool, never reopened behind its back.
    inhibit_reactivation(true);
#pragma GCC diagnostic pop
    quiet.emplace(*this);
  }
  ~Impl() {
    quiet.reset();
    close();
  }

  ParamsPolicy policy;
  std::optional<QuietNotices> quiet;
};

// What the server answers, in the order sent: a Prepare for each statement new to this connection, then its
// Execute; each answer is a result and an empty result after it. Then the sync.
struct Connection::Trip {
  struct Sent {
    std::string sql;
    bool prepare;
  };
  std::vector<Sent> sent;
  std::size_t next = 0;  // the answer read next
  bool ending = false;   // its result is in; the empty result that ends it comes next
  bool nonblocking = false;
  Answer answer;
  std::optional<pqxx::sql_error> failure;
};

Result<ConnSettings> ConnSettings::parse(std::string_view text) {
  std::string owned(text);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(owned.c_str(), &error);
  if (!options) {
    std::string message = error ? error : "connection string could not be read";
    if (error) PQfreemem(error);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return fail(Error::invalid(mask_passwords(message, owned)));
  }
  ConnSettings settings;
  settings.text_ = std::move(owned);
  std::optional<std::string> bad_port;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    settings.parsed_.emplace_back(o->keyword, o->val);
    // libpq reads the port only when it connects; a port that is no number (or list of numbers) is an address
    // that can never work, so it is refused here instead of being retried.
    if (std::string_view(o->keyword) == "port") {
      std::string_view port = o->val;
      bool ok = !port.empty() && port.find_first_not_of("0123456789,") == std::string_view::npos;
      if (!ok) bad_port = port;
    }
  }
  PQconninfoFree(options);
  if (bad_port) return fail(Error::invalid(mask_passwords("invalid port number: \"" + *bad_port + "\"", settings.text_)));
  return settings;
}

ConnSettings ConnSettings::with_user(std::string user) const {
  ConnSettings copy = *this;
  copy.overrides_.emplace_back("user", std::move(user));
  return copy;
}

ConnSettings ConnSettings::with_connect_timeout(int seconds) const {
  ConnSettings copy = *this;
  copy.overrides_.emplace_back("connect_timeout", std::to_string(seconds));
  return copy;
}

std::vector<std::pair<std::string, std::string>> ConnSettings::keywords() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("fallback_application_name", "tavrel");
  // The trigram index gathers new entries in a pending list that every search reads from start to end. At the
  // default limit of 4 MB that list made a search for a rare word tens of milliseconds; at 128 kB it costs a
  // search little, while a closing answer still only appends to it (taking entries into the index one by one
  // made each close several times dearer). Options in the database URL come after and win.
  out.emplace_back("options", "-c gin_pending_list_limit=128kB");
  // A server that went away without closing its connections (a host gone, a network cut) is noticed within about
  // 25 s rather than the system's many minutes: writes wait for their end, and a stop waits for them. A stopped
  // server closes its connections and refuses new ones at once; opening one is bounded by connect_timeout.
  out.emplace_back("keepalives", "1");
  out.emplace_back("keepalives_idle", "10");
  out.emplace_back("keepalives_interval", "5");
  out.emplace_back("keepalives_count", "3");
  out.emplace_back("tcp_user_timeout", "25000");
  out.emplace_back("dbname", text_);
  out.insert(out.end(), overrides_.begin(), overrides_.end());
  return out;
}

std::optional<std::string> ConnSettings::value(std::string_view keyword) const {
  for (auto it = overrides_.rbegin(); it != overrides_.rend(); ++it) {
    if (it->first == keyword) return it->second;
  }
  for (const auto& [k, v] : parsed_) {
    if (k == keyword) return v;
  }
  return std::nullopt;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::open(const ConnSettings& settings) {
  try {
    auto impl = std::make_unique<Impl>(settings.keywords());
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(Error::internal(e.what()));
  }
}

pqxx::connection_base& Connection::base() { return *impl_; }

const std::string& Connection::statement(const std::string& sql) {
  auto found = prepared_.find(sql);
  if (found != prepared_.end()) return found->second;
  std::string name = std::to_string(prepared_.size() + 1);
  name.insert(0, 1, 's');
  impl_->prepare(name, sql);
  return prepared_.emplace(sql, std::move(name)).first->second;
}

namespace {

std::string message_of(PGconn* raw) {
  std::string message = PQerrorMessage(raw);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? std::string("PostgreSQL connection failed") : message;
}

}  // namespace

PGconn* Connection::handle() {
  PGconn* raw = impl_->policy.raw();
  if (!raw || broken_) throw pqxx::broken_connection("PostgreSQL connection is closed");
  return raw;
}

// Anything that goes wrong with the exchange itself leaves the connection in a state nobody should reuse.
pqxx::broken_connection Connection::lost(PGconn* raw) {
  broken_ = true;
  return pqxx::broken_connection(impl_->policy.masked(message_of(raw)));
}

void Connection::begin_trip(const std::vector<Step>& steps, bool nonblocking) {
  PGconn* raw = handle();
  if (trip_) throw lost(raw);
  auto trip = std::make_unique<Trip>();
  trip->nonblocking = nonblocking;
  if (nonblocking && PQsetnonblocking(raw, 1) != 0) throw lost(raw);
  if (PQenterPipelineMode(raw) != 1) throw lost(raw);
  trip->sent.reserve(2 * steps.size());
  for (const auto& step : steps) {
    std::vector<const char*> values;
    values.reserve(step.values.size());
    for (const auto& v : step.values) values.push_back(v ? v->c_str() : nullptr);
    const int count = static_cast<int>(values.size());
    if (step.planning == Planning::for_values) {
      // The unnamed statement: parsed, planned for these values and run, nothing kept.
      if (PQsendQueryParams(raw, step.sql->c_str(), count, nullptr, values.data(), nullptr, nullptr, 0) != 1) {
        throw lost(raw);
      }
      trip->sent.push_back({*step.sql, false});
      continue;
    }
    // A statement new to the connection is prepared ahead of its first run, in the same trip; it counts as
    // prepared from here on, so a second run in this trip uses it too, unless the server refuses it.
    auto [found, fresh] = piped_.try_emplace(*step.sql);
    if (fresh) {
      found->second = std::to_string(++piped_names_);  // never reused, even when refused
      found->second.insert(0, 1, 'p');
    }
    const std::string& name = found->second;
    if (fresh) {
      if (PQsendPrepare(raw, name.c_str(), step.sql->c_str(), count, nullptr) != 1) throw lost(raw);
      trip->sent.push_back({*step.sql, true});
    }
    if (PQsendQueryPrepared(raw, name.c_str(), count, values.data(), nullptr, nullptr, 0) != 1) throw lost(raw);
    trip->sent.push_back({*step.sql, false});
  }
  if (PQpipelineSync(raw) != 1) throw lost(raw);
  trip_ = std::move(trip);
}

bool Connection::flush_trip() {
  PGconn* raw = handle();
  const int left = PQflush(raw);
  if (left < 0) throw lost(raw);
  return left == 0;
}

namespace {

std::vector<Connection::Row> rows_of(const PGresult* result) {
  const int count = PQntuples(result);
  const int columns = PQnfields(result);
  std::vector<Connection::Row> rows(static_cast<std::size_t>(count));
  for (int r = 0; r < count; ++r) {
    auto& row = rows[static_cast<std::size_t>(r)];
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::in_place, PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c)));
      }
    }
  }
  return rows;
}

}  // namespace

std::optional<Connection::Answer> Connection::read_trip() {
  PGconn* raw = handle();
  if (!trip_) throw lost(raw);
  if (PQconsumeInput(raw) != 1) throw lost(raw);
  Trip& t = *trip_;
  // Every answer is read, up to the sync, even after a failure: the server skips what follows a failed
  // statement and rolls the transaction back at the sync.
  while (t.next < t.sent.size()) {
    if (PQisBusy(raw)) return std::nullopt;
    PGresult* result = PQgetResult(raw);
    if (t.ending) {
      if (result) {
        PQclear(result);
        throw lost(raw);
      }
      t.ending = false;
      ++t.next;
      continue;
    }
    if (!result) throw lost(raw);
    const Trip::Sent& s = t.sent[t.next];
    switch (PQresultStatus(result)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        if (!s.prepare) {
          const char* rows = PQcmdTuples(result);
          t.answer.affected.push_back(rows && *rows ? std::stoull(rows) : 0);
          t.answer.rows.push_back(rows_of(result));
        }
        break;
      case PGRES_FATAL_ERROR:
        if (!t.failure) {
          const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
          t.failure.emplace(PQresultErrorMessage(result), s.sql, state ? state : "");
        }
        [[fallthrough]];
      case PGRES_PIPELINE_ABORTED:
        if (s.prepare) piped_.erase(s.sql);
        break;
      default:
        PQclear(result);
        throw lost(raw);
    }
    PQclear(result);
    t.ending = true;
  }
  if (PQisBusy(raw)) return std::nullopt;
  PGresult* sync = PQgetResult(raw);
  const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!synced || PQexitPipelineMode(raw) != 1) throw lost(raw);
  if (t.nonblocking && PQsetnonblocking(raw, 0) != 0) throw lost(raw);
  std::unique_ptr<Trip> done = std::move(trip_);
  if (done->failure) throw *done->failure;
  return std::move(done->answer);
}

bool Connection::input_waiting() {
  PGconn* raw = handle();
  // Under TLS, a record read off the socket can hold more than libpq took from it.
  if (auto* ssl = static_cast<SSL*>(PQsslStruct(raw, "OpenSSL")); ssl && SSL_pending(ssl) > 0) return true;
  return false;
}

int Connection::socket() { return PQsocket(handle()); }

std::function<void()> Connection::cancel_request() {
  PGcancel* cancel = PQgetCancel(impl_->policy.raw());
  if (!cancel) return [] {};
  auto owned = std::shared_ptr<PGcancel>(cancel, PQfreeCancel);
  return [owned] {
    char error[256];
    (void)PQcancel(owned.get(), error, sizeof error);
  };
}

Connection::Answer Connection::in_one_trip(const std::vector<Step>& steps) {
  begin_trip(steps, false);
  for (;;) {
    if (auto done = read_trip()) return std::move(*done);
    if (input_waiting()) continue;
    pollfd readable{.fd = socket(), .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) throw lost(handle());
  }
}

bool Connection::still_open() {
  PGconn* raw = impl_->policy.raw();
  if (!raw || broken_) return false;
  // A server that ends a session first sends its reason, then closes the socket: read until nothing more
  // is waiting, so the close itself is seen too.
  for (int reads = 0; reads < 16; ++reads) {
    if (PQconsumeInput(raw) == 0 || PQstatus(raw) != CONNECTION_OK) return false;
    pollfd waiting{.fd = PQsocket(raw), .events = POLLIN, .revents = 0};
    if (waiting.fd < 0) return false;
    if (::poll(&waiting, 1, 0) <= 0) break;
  }
  return PQstatus(raw) == CONNECTION_OK;
}

}  // namespace tavrel::adapters::pg
