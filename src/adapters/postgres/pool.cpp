#include "adapters/postgres/pool.hpp"

#include <fmt/format.h>

namespace tavrel::adapters::pg {

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> idle)
    : pool_(std::move(pool)), conn_(std::move(idle)) {}

Lease::~Lease() {
  if (pool_) pool_->give_back(std::move(conn_));
}

Connection* Lease::idle_connection() {
  while (conn_ && !conn_->still_open()) conn_ = pool_->take_idle();
  return conn_.get();
}

Result<Connection*> Lease::connection() {
  if (!idle_connection()) {
    auto opened = pool_->open();
    if (!opened) return fail(std::move(opened).error());
    conn_ = std::move(*opened);
  }
  return conn_.get();
}

Pool::Pool(ConnSettings settings, PoolSettings limits, std::shared_ptr<async::AsyncClock> clock)
    : settings_(settings.with_connect_timeout(limits.connect_s)),
      limits_(limits),
      clock_(std::move(clock)),
      places_(limits.max_connections) {}

boost::asio::awaitable<Result<Lease>> Pool::acquire() {
  const bool placed = co_await places_.acquire_within(*clock_, limits_.wait_ms);
  if (!placed) {
    co_return fail(Error::internal(
        fmt::format("PostgreSQL 연결 풀: {} ms 안에 빈 연결이 나지 않았다 (최대 {}개 사용 중)", limits_.wait_ms,
                    limits_.max_connections)));
  }
  Lease lease(shared_from_this(), take_idle());
  co_return Result<Lease>(std::move(lease));
}

std::unique_ptr<Connection> Pool::take_idle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  if (conn && !conn->broken()) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  conn.reset();  // a broken connection is closed before its place is free again
  places_.release();
}

Result<std::unique_ptr<Connection>> Pool::open() const { return Connection::open(settings_); }

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tavrel::adapters::pg
