#pragma once
// The connection pool of the PostgreSQL store: at most 8 connections, opened as operations ask for them.
// Taking a client waits asynchronously (no thread parked) up to 3 s for a free place; a connection is
// opened within 5 s; an idle connection is handed out again after the recycle check, and one that
// failed, or that the check finds closed, is thrown away.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/postgres/connection.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/permits.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::pg {

struct PoolSettings {
  std::size_t max_connections = 8;
  std::int64_t wait_ms = 3000;  // for a free place when all connections are in use
  int connect_s = 5;            // to open a new connection
};

class Pool;

// One operation's place in the pool and, once asked for, its connection. Both go back to the pool
// when the lease goes, from whatever thread.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> idle);
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  // The connection to work on: an idle one that passes the recycle check, or a new one. Blocks.
  Result<Connection*> connection();
  // An idle connection that passes the recycle check, or none (then connection() must open one). Does not block.
  Connection* idle_connection();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(ConnSettings settings, PoolSettings limits, std::shared_ptr<async::AsyncClock> clock);

  // A place in the pool, waiting when every connection is in use; the pool's time-out error when
  // none comes free in time.
  boost::asio::awaitable<Result<Lease>> acquire();

  std::size_t idle_count() const;
  const PoolSettings& limits() const { return limits_; }

 private:
  friend class Lease;
  std::unique_ptr<Connection> take_idle();
  void give_back(std::unique_ptr<Connection> conn);
  Result<std::unique_ptr<Connection>> open() const;

  const ConnSettings settings_;
  const PoolSettings limits_;
  std::shared_ptr<async::AsyncClock> clock_;
  async::Permits places_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_, most recently returned last
};

}  // namespace tavrel::adapters::pg
