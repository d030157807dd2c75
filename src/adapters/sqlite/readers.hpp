#pragma once
// The read connections of the SQLite store: a few read-only connections to the same file, so that reads run
// beside the one writer (the write-ahead log lets a reader see the last commit while a write is under way).
// Each connection serves one job at a time; a job waits for a free one without holding a thread.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/sqlite/db.hpp"
#include "support/async/permits.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::sqlite {

class Readers : public std::enable_shared_from_this<Readers> {
 public:
  // One read connection, taken for a job; back to the pool when the lease goes, from whatever thread.
  class Lease {
   public:
    Lease(std::shared_ptr<Readers> readers, std::unique_ptr<Db> db) : readers_(std::move(readers)), db_(std::move(db)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    Db& db() { return *db_; }

   private:
    std::shared_ptr<Readers> readers_;
    std::unique_ptr<Db> db_;
  };

  // Opens `count` read-only connections to the file at `path`, a database in write-ahead mode whose schema is in
  // place. Fails when one cannot be opened or read.
  static Result<std::shared_ptr<Readers>> open(const std::filesystem::path& path, std::size_t count);

  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // A free connection, waiting for one to come back when all are in use. Cancellation raises operation_aborted
  // and takes nothing.
  boost::asio::awaitable<Lease> acquire();

  std::size_t size() const { return size_; }
  std::size_t idle() const;

 private:
  explicit Readers(std::vector<std::unique_ptr<Db>> connections);
  void give_back(std::unique_ptr<Db> db);

  const std::size_t size_;
  async::Permits free_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Db>> idle_;  // guarded by mu_
};

}  // namespace tavrel::adapters::sqlite
