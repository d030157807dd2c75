#include "adapters/postgres/entry.hpp"

#include <utility>

#include "adapters/postgres/store.hpp"

namespace {

boost::asio::awaitable<tavrel::Result<tavrel::app::Stores>> connect_stores(
    std::string url, std::optional<std::string> owner, std::shared_ptr<tavrel::async::AsyncClock> clock,
    std::shared_ptr<const tavrel::app::onboarding::ChannelList> channels) {
  auto pg = co_await tavrel::adapters::PgStore::connect(std::move(url), std::move(owner), std::move(clock));
  if (!pg) co_return tavrel::fail(std::move(pg).error());
  co_return pg->stores(std::move(channels));
}

}  // namespace

// Not a coroutine itself: the parts a coroutine is split into take their names from it, and a name without C++
// linkage gives them all the same one.
extern "C" boost::asio::awaitable<tavrel::Result<tavrel::app::Stores>> tavrel_postgres_connect(
    std::string url, std::optional<std::string> owner, std::shared_ptr<tavrel::async::AsyncClock> clock,
    std::shared_ptr<const tavrel::app::onboarding::ChannelList> channels) {
  return connect_stores(std::move(url), std::move(owner), std::move(clock), std::move(channels));
}
