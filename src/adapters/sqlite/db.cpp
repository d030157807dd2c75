#include "adapters/sqlite/db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace tavrel::adapters::sqlite {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// ---- Stmt ----

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_),
      sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_rc_(other.bind_rc_) {}

Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  db_->give_back(std::move(sql_), stmt_);
}

Stmt& Stmt::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == 0) bind_rc_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != 0) return fail(Error::internal(sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_->error());
}

Result<void> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return ok();
  }
}

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Error Stmt::column_type_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error::internal(fmt::format("column {} ({}) holds {} where {} is required", column, name ? name : "?",
                                     storage_class_name(sqlite3_column_type(stmt_, column)), wanted));
}

Result<std::string> Stmt::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(column_type_error(column, "TEXT"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<std::size_t>(size));
}

Result<std::int64_t> Stmt::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(column_type_error(column, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::string>> Stmt::opt_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::string>{std::move(*value)};
}

Result<std::optional<std::int64_t>> Stmt::opt_int64(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto value = int64(column);
  if (!value) return fail(std::move(value).error());
  return std::optional<std::int64_t>{*value};
}

std::optional<std::int64_t> Stmt::loose_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// ---- Db ----

Result<Db> Db::open(const std::filesystem::path& path, Access access) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (access == Access::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return fail(Error::internal(std::move(text), path.string()));
  }
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  return Db(raw);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)), idle_(std::move(other.idle_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    idle_ = std::move(other.idle_);
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Db::exec(std::string_view sql) {
  std::string owned(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok();
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(Error::internal(std::move(text)));
}

Result<Stmt> Db::prepare(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->first == sql) {
      Stmt stmt(*this, std::move(it->first), it->second);
      idle_.erase(it);
      return stmt;
    }
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return fail(error());
  if (raw == nullptr) return fail(Error::internal("빈 SQL 문", std::string(sql)));
  return Stmt(*this, std::string(sql), raw);
}

void Db::give_back(std::string sql, sqlite3_stmt* stmt) {
  idle_.emplace_front(std::move(sql), stmt);
  while (idle_.size() > statement_cache_size) {
    sqlite3_finalize(idle_.back().second);
    idle_.pop_back();
  }
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

std::string Db::message() const { return sqlite3_errmsg(db_); }

bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db) {
  auto begun = db.exec("BEGIN IMMEDIATE");
  if (!begun) return fail(std::move(begun).error());
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto done = db_->exec("COMMIT");
  if (done) db_ = nullptr;
  return done;
}

// ---- StopWhen ----

StopWhen::StopWhen(Db& db, std::function<bool()> stop) : db_(db.handle()), stop_(std::move(stop)) {
  sqlite3_progress_handler(db_, kSteps, &StopWhen::check, this);
}

StopWhen::~StopWhen() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int StopWhen::check(void* self) { return static_cast<StopWhen*>(self)->stop_() ? 1 : 0; }

}  // namespace tavrel::adapters::sqlite
