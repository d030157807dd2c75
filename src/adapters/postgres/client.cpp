#include "adapters/postgres/client.hpp"

#include <pqxx/except>
#include <pqxx/prepared_statement>
#include <pqxx/strconv>

namespace pqxx {

// Parameters go to libpq as they are; NULL when empty.
template <>
struct string_traits<tavrel::adapters::pg::Param> {
  static constexpr const char* name() noexcept { return "tavrel::adapters::pg::Param"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const tavrel::adapters::pg::Param& p) { return !p.text.has_value(); }
  static tavrel::adapters::pg::Param null() { return {}; }
  static void from_string(const char[], tavrel::adapters::pg::Param&) {}
  static std::string to_string(const tavrel::adapters::pg::Param& p) { return p.text ? *p.text : std::string(); }
};

}  // namespace pqxx

namespace tavrel::adapters::pg {
namespace {

// libpq passes text parameters as C strings, so a NUL would cut the value short without a word.
// Such a value is refused instead, the way the server refuses a NUL in text.
void refuse_nul(const Params& values) {
  for (const auto& p : values) {
    if (p.text && p.text->find('\0') != std::string::npos) {
      throw pqxx::data_exception("invalid byte sequence for encoding \"UTF8\": 0x00");
    }
  }
}

}  // namespace

Param arg(std::string_view text) { return Param{std::string(text)}; }
Param arg(std::int64_t value) { return Param{std::to_string(value)}; }
Param arg(bool value) { return Param{value ? "true" : "false"}; }

Client::Client(Connection& conn) : conn_(conn), work_(conn.base()) {}

pqxx::result Client::run(const std::string& sql, const Params& values) {
  refuse_nul(values);
  try {
    const std::string& name = conn_.statement(sql);
    return work_.exec_prepared(name, pqxx::prepare::make_dynamic_params(values));
  } catch (const pqxx::broken_connection&) {
    conn_.mark_broken();
    throw;
  }
}

pqxx::result Client::query_rows(const std::string& sql, const Params& values) { return run(sql, values); }

pqxx::result Client::query_rows_planned(const std::string& sql, const Params& values) {
  refuse_nul(values);
  try {
    return work_.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
  } catch (const pqxx::broken_connection&) {
    conn_.mark_broken();
    throw;
  }
}

std::optional<pqxx::row> Client::query_opt(const std::string& sql, const Params& values) {
  pqxx::result rows = run(sql, values);
  if (rows.size() > 1) throw pqxx::unexpected_rows("query returned more than one row");
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

pqxx::row Client::query_one(const std::string& sql, const Params& values) {
  pqxx::result rows = run(sql, values);
  if (rows.size() != 1) throw pqxx::unexpected_rows("query returned " + std::to_string(rows.size()) + " rows, not one");
  return rows[0];
}

std::uint64_t Client::execute(const std::string& sql, const Params& values) {
  return static_cast<std::uint64_t>(run(sql, values).affected_rows());
}

std::vector<Connection::Step> steps_of(const std::vector<Client::Statement>& statements) {
  std::vector<Connection::Step> steps;
  steps.reserve(statements.size());
  for (const auto& s : statements) {
    refuse_nul(s.values);
    Connection::Step step{.sql = &s.sql, .values = {}, .planning = s.planning};
    step.values.reserve(s.values.size());
    for (const auto& p : s.values) step.values.push_back(p.text);
    steps.push_back(std::move(step));
  }
  return steps;
}

std::vector<std::uint64_t> Client::in_one_trip(const std::vector<Statement>& statements) {
  return conn_.in_one_trip(steps_of(statements)).affected;
}

void Client::batch(const std::string& sql) {
  try {
    work_.exec(sql);
  } catch (const pqxx::broken_connection&) {
    conn_.mark_broken();
    throw;
  }
}

Transaction::Transaction(Client& client) : client_(client) { client_.batch("START TRANSACTION"); }

Transaction::~Transaction() {
  if (!open_) return;
  try {
    client_.batch("ROLLBACK");
  } catch (...) {
    // A connection that cannot roll back is not handed out again.
    client_.connection().mark_broken();
  }
}

void Transaction::commit() {
  client_.batch("COMMIT");
  open_ = false;
}

std::string text_at(const pqxx::row& row, int column) { return row[column].as<std::string>(); }

std::optional<std::string> opt_text_at(const pqxx::row& row, int column) {
  if (row[column].is_null()) return std::nullopt;
  return row[column].as<std::string>();
}

std::int64_t int_at(const pqxx::row& row, int column) { return row[column].as<std::int64_t>(); }

std::optional<std::int64_t> opt_int_at(const pqxx::row& row, int column) {
  if (row[column].is_null()) return std::nullopt;
  return row[column].as<std::int64_t>();
}

bool bool_at(const pqxx::row& row, int column) { return row[column].as<bool>(); }

}  // namespace tavrel::adapters::pg
