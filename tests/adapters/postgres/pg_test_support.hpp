#pragma once
// A fresh PostgreSQL database per test on the server named by TAVREL_TEST_PG_URL (scripts/with_postgres.sh
// starts one). Without the URL a test fails, unless TAVREL_TEST_PG=skip, which skips it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "adapters/postgres/store.hpp"

namespace tavrel::test {

// The server's URL, or none (the caller skips when TAVREL_TEST_PG=skip, else fails).
std::optional<std::string> pg_server_url();
// Why a PostgreSQL test cannot run here; none when it can.
std::optional<std::string> pg_missing_reason();
// Skips or fails the running test when no server is named; true when it may go on.
#define TAVREL_REQUIRE_PG()                                            \
  do {                                                                 \
    if (auto why = ::tavrel::test::pg_missing_reason()) {              \
      if (::tavrel::test::pg_skip_allowed()) GTEST_SKIP() << *why;     \
      FAIL() << *why;                                                  \
    }                                                                  \
  } while (0)
bool pg_skip_allowed();

// `url` with its database name replaced (URL form only).
std::string url_with_database(std::string_view url, std::string_view database);

// A database made from template1 (which holds pg_trgm) for one test, dropped when it goes.
class ScratchDatabase {
 public:
  // `template_db` names the template; "template0" gives a database without pg_trgm. `options` go at the end
  // of CREATE DATABASE (e.g. a locale).
  explicit ScratchDatabase(std::string_view template_db = "template1", std::string_view options = "");
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  // Runs statements on a connection of its own (outside any pool); the error text on failure.
  std::optional<std::string> exec(std::string_view sql) const;
  // The first column of the first row, as text ("NULL" for NULL, "<no row>" for none, booleans as 1 and 0).
  std::string scalar(std::string_view query) const;

 private:
  std::string name_;
  std::string url_;
};

// Runs statements against the server's maintenance database (roles, databases).
std::optional<std::string> pg_admin_exec(std::string_view sql);

}  // namespace tavrel::test
