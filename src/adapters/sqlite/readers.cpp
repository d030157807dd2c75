#include "adapters/sqlite/readers.hpp"

#include <utility>

namespace tavrel::adapters::sqlite {

Readers::Lease::~Lease() {
  if (readers_) readers_->give_back(std::move(db_));
}

Result<std::shared_ptr<Readers>> Readers::open(const std::filesystem::path& path, std::size_t count) {
  std::vector<std::unique_ptr<Db>> connections;
  for (std::size_t i = 0; i < count; ++i) {
    auto db = Db::open(path, Db::Access::read_only);
    if (!db) return fail(std::move(db).error());
    // A first read finds the write-ahead log and the schema, so that a failure shows here and not in a job.
    auto read = db->prepare("SELECT count(*) FROM sqlite_master");
    if (!read) return fail(std::move(read).error());
    if (auto row = read->step(); !row) return fail(std::move(row).error());
    connections.push_back(std::make_unique<Db>(std::move(*db)));
  }
  return std::shared_ptr<Readers>(new Readers(std::move(connections)));
}

Readers::Readers(std::vector<std::unique_ptr<Db>> connections)
    : size_(connections.size()), free_(connections.size()), idle_(std::move(connections)) {}

boost::asio::awaitable<Readers::Lease> Readers::acquire() {
  co_await free_.acquire();
  // A permit stands for an idle connection: taken at once, with no wait between, so a cancelled caller
  // never holds one.
  std::unique_ptr<Db> db;
  {
    std::lock_guard lock(mu_);
    db = std::move(idle_.back());
    idle_.pop_back();
  }
  co_return Lease(shared_from_this(), std::move(db));
}

void Readers::give_back(std::unique_ptr<Db> db) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(db));
  }
  free_.release();
}

std::size_t Readers::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tavrel::adapters::sqlite
