#pragma once
// The store contract: every test of this folder runs once on the SQLite store and once on the PostgreSQL
// store (a fresh database each), through the five ports only. Raw SQL is kept to what both databases read
// alike; booleans read back as 1 and 0.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/postgres/pg_test_support.hpp"
#include "adapters/postgres/store.hpp"
#include "adapters/sqlite/store.hpp"
#include "adapters/store_contract/store_records.hpp"
#include "app/ports/stores.hpp"

namespace tavrel::test {

enum class Backend { sqlite, postgres };

// Where the two stores are allowed to differ; every such difference is named here and nowhere else.
struct Flavour {
  // A text that the store passes on unchanged (preference keys and values, attachment fields) holding a
  // NUL: SQLite stores it, PostgreSQL refuses it.
  bool refuses_nul_in_plain_text;
  // Message, queued, title, preview and digest texts holding a NUL: PostgreSQL stores U+FFFD in its place,
  // SQLite stores the NUL.
  bool replaces_nul;
  // The time of a preference history row: SQLite takes the hub's clock, PostgreSQL the server's.
  bool history_on_hub_clock;
  // Search folds the case of letters beyond ASCII (SQLite's trigram index does, PostgreSQL under the
  // "C" collation does not).
  bool folds_non_ascii_case;
  // Words the database's own error texts use.
  std::string_view unique_violation;
  std::string_view foreign_key_violation;
};

const Flavour& flavour_of(Backend backend);
std::string backend_name(const ::testing::TestParamInfo<Backend>& info);

class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  const Flavour& flavour() const { return flavour_of(GetParam()); }
  bool on_postgres() const { return GetParam() == Backend::postgres; }

  // Runs statements outside the store's ports (to set up odd rows, to break a table).
  void sql(std::string_view statements);
  // The first column of the first row as text: "NULL" for NULL, booleans as 1 and 0.
  std::string scalar(std::string_view query);
  // The PostgreSQL database's URL, for a connection of the test's own (a lock held beside the store); empty on SQLite.
  std::string pg_url() const;
  // Whether an error text carries one of the database's words.
  static bool mentions(const std::string& text, std::string_view words);

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  app::Stores stores;

 private:
  TempDir dir_;
  std::optional<adapters::SqliteStore> sqlite_;
  std::unique_ptr<ScratchDatabase> database_;
  std::optional<adapters::PgStore> pg_;
};

#define TAVREL_STORE_CONTRACT(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name)

}  // namespace tavrel::test
