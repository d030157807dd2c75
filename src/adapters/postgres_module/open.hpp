#pragma once
// The PostgreSQL store, reached through its module. The store and the libraries it needs (libpqxx, libpq and what
// they bring along: TLS, Kerberos, LDAP) are built as the module tavrel_postgres.so, which sits beside the hub's
// binary and is opened only when a database URL is set: a hub on SQLite never maps them. A program that links the
// store itself (the test suites) uses it directly.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/onboarding/channels.hpp"
#include "app/ports/stores.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::postgres_module {

// The module's file name; it is looked for in the folder of the running binary.
inline constexpr const char* kFile = "tavrel_postgres.so";

// The store on the database at `url` (PgStore::connect: the schema brought up to date as `owner` when given, with
// retries on `clock`), as its five port handles, the thread store on the hub's `channels`. A module that cannot be opened is an `unavailable` error naming
// the file and the loader's reason.
boost::asio::awaitable<Result<app::Stores>> connect(std::string url, std::optional<std::string> owner,
                                                    std::shared_ptr<async::AsyncClock> clock,
                                                    std::shared_ptr<const app::onboarding::ChannelList> channels);

// Where the module is looked for: beside the running binary.
std::filesystem::path module_path();

}  // namespace tavrel::adapters::postgres_module
