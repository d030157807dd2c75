#include "adapters/sqlite/checkpointer.hpp"

#include <sqlite3.h>

namespace tavrel::adapters::sqlite {

std::unique_ptr<Checkpointer> Checkpointer::start(const std::filesystem::path& path, Db& watched) {
  auto own = Db::open(path);
  if (!own) return nullptr;
  // A connection learns that the file keeps a write-ahead log only once it has read it; until then a checkpoint
  // through it does nothing.
  auto read = own->prepare("SELECT count(*) FROM sqlite_master");
  if (!read || !read->step()) return nullptr;
  return std::unique_ptr<Checkpointer>(new Checkpointer(std::move(*own), watched));
}

Checkpointer::Checkpointer(Db own, Db& watched)
    : own_(std::move(own)), watched_(watched.handle()), thread_([this] { loop(); }) {
  // Replaces the watched connection's own checkpoint after commits.
  sqlite3_wal_hook(watched_, &Checkpointer::on_commit, this);
}

Checkpointer::~Checkpointer() {
  sqlite3_wal_autocheckpoint(watched_, kWakePages);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

int Checkpointer::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  if (pages >= kWakePages) static_cast<Checkpointer*>(self)->wake();
  return SQLITE_OK;
}

void Checkpointer::wake() {
  {
    std::lock_guard lock(mutex_);
    due_ = true;
  }
  cv_.notify_one();
}

void Checkpointer::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return due_ || stop_; });
    if (stop_) return;
    due_ = false;
    lock.unlock();
    // A failed or partial checkpoint is simply tried again after a later commit.
    sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    ++runs_;
  }
}

}  // namespace tavrel::adapters::sqlite
