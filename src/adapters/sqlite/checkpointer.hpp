#pragma once
// Moves the write-ahead log back into the database file on a thread of its own, so that no commit waits for a
// checkpoint. The watched connection reports the log's length after each commit; from kWakePages on, the
// checkpointer is woken and copies what it can through its own connection. Its checkpoints are passive: they
// never wait for, or hold up, a reader or a writer.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "adapters/sqlite/db.hpp"

namespace tavrel::adapters::sqlite {

class Checkpointer {
 public:
  // The log length (pages) that wakes the checkpointer: the library's own default.
  static constexpr int kWakePages = 1000;

  // Takes over the checkpoints of `watched`, a connection to the file at `path` in write-ahead mode. None when
  // the file cannot be opened a second time: the watched connection then goes on checkpointing by itself.
  static std::unique_ptr<Checkpointer> start(const std::filesystem::path& path, Db& watched);

  // Hands the checkpoints back to the watched connection, then stops and joins the thread. The watched
  // connection must not be in use meanwhile.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Checkpoints run so far (for tests).
  int runs() const;

 private:
  Checkpointer(Db own, Db& watched);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void wake();
  void loop();

  Db own_;
  sqlite3* watched_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  int runs_ = 0;
  std::thread thread_;  // last: started once everything above is ready
};

}  // namespace tavrel::adapters::sqlite
