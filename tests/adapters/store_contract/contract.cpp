#include "adapters/store_contract/contract.hpp"

#include "adapters/sqlite/store_test_support.hpp"

#include "support/async/async_clock.hpp"

namespace tavrel::test {

const Flavour& flavour_of(Backend backend) {
  static const Flavour sqlite{
      .refuses_nul_in_plain_text = false,
      .replaces_nul = false,
      .history_on_hub_clock = true,
      .folds_non_ascii_case = true,
      .unique_violation = "UNIQUE",
      .foreign_key_violation = "FOREIGN KEY",
  };
  static const Flavour postgres{
      .refuses_nul_in_plain_text = true,
      .replaces_nul = true,
      .history_on_hub_clock = false,
      .folds_non_ascii_case = false,
      .unique_violation = "duplicate key",
      .foreign_key_violation = "foreign key",
  };
  return backend == Backend::sqlite ? sqlite : postgres;
}

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "Sqlite" : "Postgres";
}

void StoreContract::SetUp() {
  if (GetParam() == Backend::sqlite) {
    auto opened = adapters::SqliteStore::open(dir_.path() / "chat.db", clock);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    sqlite_.emplace(std::move(*opened));
    stores = sqlite_->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
    return;
  }
  TAVREL_REQUIRE_PG();
  database_ = std::make_unique<ScratchDatabase>();
  auto opened = run_coro(adapters::PgStore::connect(database_->url(), std::nullopt,
                                                    std::make_shared<async::SystemClock>(),
                                                    adapters::pg_store::ConnectRetry{.retries = 0}));
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  pg_.emplace(std::move(*opened));
  stores = pg_->stores(std::make_shared<tavrel::app::onboarding::ChannelList>());
}

void StoreContract::TearDown() {
  stores = {};
  pg_.reset();
  sqlite_.reset();
  database_.reset();
}

void StoreContract::sql(std::string_view statements) {
  if (database_) {
    auto failed = database_->exec(statements);
    ASSERT_FALSE(failed.has_value()) << *failed;
    return;
  }
  auto done = run_coro(sqlite_->blocking([s = std::string(statements)](adapters::sqlite::Db& db) { return db.exec(s); }));
  ASSERT_TRUE(done.has_value()) << done.error().text;
}

std::string StoreContract::scalar(std::string_view query) {
  if (database_) return database_->scalar(query);
  return sqlite_scalar(*sqlite_, std::string(query));
}

std::string StoreContract::pg_url() const { return database_ ? database_->url() : std::string(); }

bool StoreContract::mentions(const std::string& text, std::string_view words) {
  return text.find(words) != std::string::npos;
}

}  // namespace tavrel::test
