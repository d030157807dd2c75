#pragma once
// Pieces every store test shares, whatever the backend: a manual clock, result unwrapping and record makers.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "domain/chat/message.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/clock.hpp"
#include "support/run_coro.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::test {

using tavrel::testing::run_coro;
using tavrel::testing::TempDir;

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t now) : now_(now) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void set(std::int64_t now) { now_.store(now); }

 private:
  std::atomic<std::int64_t> now_;
};

// Unwraps a Result that the test expects to hold a value.
template <class T>
T value_of(Result<T> r) {
  if (!r) ADD_FAILURE() << "unexpected error: " << r.error().text;
  return std::move(*r);
}

inline void expect_ok(const Result<void>& r) { EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text); }

inline domain::Thread make_thread(std::string id, std::int64_t updated_at_ms = 1000, std::string title = "제목") {
  domain::Thread t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.preview = "미리보기";
  t.updated_at_ms = updated_at_ms;
  return t;
}

inline domain::Message make_message(std::string id, std::string thread_id, std::string text,
                                    domain::Author author = domain::Author::user,
                                    domain::Delivery delivery = domain::Delivery::done,
                                    std::int64_t created_at_ms = 1000) {
  domain::Message m;
  m.id = std::move(id);
  m.thread_id = std::move(thread_id);
  m.author = author;
  m.text = std::move(text);
  m.delivery = delivery;
  m.created_at_ms = created_at_ms;
  return m;
}

}  // namespace tavrel::test
