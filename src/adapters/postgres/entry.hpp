#pragma once
// The entry of the PostgreSQL store's module: what the hub looks up once it has opened the module
// (adapters/postgres_module). Takes no pqxx header, so the hub can name it without the store's libraries.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/onboarding/channels.hpp"
#include "app/ports/stores.hpp"
#include "support/async/async_clock.hpp"
#include "support/core/result.hpp"

// The store on the database at `url`, its schema brought up to date as `owner` when given (PgStore::connect),
// as its five port handles; the thread store reads the hub's known channel names from `channels`.
extern "C" boost::asio::awaitable<tavrel::Result<tavrel::app::Stores>> tavrel_postgres_connect(
    std::string url, std::optional<std::string> owner, std::shared_ptr<tavrel::async::AsyncClock> clock,
    std::shared_ptr<const tavrel::app::onboarding::ChannelList> channels);
