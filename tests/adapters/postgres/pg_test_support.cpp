#include "adapters/postgres/pg_test_support.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <pqxx/except>
#include <pqxx/nontransaction>

namespace tavrel::test {
namespace {

using adapters::pg::Connection;
using adapters::pg::ConnSettings;

std::optional<std::string> run_on(const std::string& url, std::string_view sql) {
  auto settings = ConnSettings::parse(url);
  if (!settings) return settings.error().text;
  auto conn = Connection::open(*settings);
  if (!conn) return conn.error().text;
  try {
    pqxx::nontransaction work((*conn)->base());
    work.exec(std::string(sql));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

std::optional<std::string> pg_server_url() {
  const char* url = std::getenv("TAVREL_TEST_PG_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

bool pg_skip_allowed() {
  const char* mode = std::getenv("TAVREL_TEST_PG");
  return mode && std::string_view(mode) == "skip";
}

std::optional<std::string> pg_missing_reason() {
  if (pg_server_url()) return std::nullopt;
  return std::string("TAVREL_TEST_PG_URL is not set (run under scripts/with_postgres.sh, or TAVREL_TEST_PG=skip)");
}

std::string url_with_database(std::string_view url, std::string_view database) {
  const auto scheme = url.find("://");
  const auto path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  const auto query = url.find('?', path == std::string_view::npos ? 0 : path);
  std::string out(url.substr(0, path == std::string_view::npos ? std::min(query, url.size()) : path));
  out += '/';
  out += database;
  if (query != std::string_view::npos) out += url.substr(query);
  return out;
}

std::optional<std::string> pg_admin_exec(std::string_view sql) {
  auto url = pg_server_url();
  if (!url) return pg_missing_reason();
  return run_on(*url, sql);
}

ScratchDatabase::ScratchDatabase(std::string_view template_db, std::string_view options) {
  static std::atomic<int> counter{0};
  name_ = "tavrel_t" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  auto url = pg_server_url();
  if (!url) return;
  url_ = url_with_database(*url, name_);
  if (auto failed = pg_admin_exec("CREATE DATABASE " + name_ + " TEMPLATE " + std::string(template_db) + " " +
                                  std::string(options))) {
    ADD_FAILURE() << "CREATE DATABASE failed: " << *failed;
  }
}

ScratchDatabase::~ScratchDatabase() {
  if (pg_server_url()) pg_admin_exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::optional<std::string> ScratchDatabase::exec(std::string_view sql) const { return run_on(url_, sql); }

std::string ScratchDatabase::scalar(std::string_view query) const {
  auto settings = ConnSettings::parse(url_);
  if (!settings) return "<" + settings.error().text + ">";
  auto conn = Connection::open(*settings);
  if (!conn) return "<" + conn.error().text + ">";
  try {
    pqxx::nontransaction work((*conn)->base());
    auto rows = work.exec(std::string(query));
    if (rows.empty()) return "<no row>";
    if (rows[0][0].is_null()) return "NULL";
    constexpr unsigned bool_type = 16;  // booleans read as 1 and 0, as SQLite stores them
    if (rows[0][0].type() == bool_type) return rows[0][0].as<bool>() ? "1" : "0";
    return rows[0][0].as<std::string>();
  } catch (const std::exception& e) {
    return std::string("<") + e.what() + ">";
  }
}

}  // namespace tavrel::test
