#include "support/core/uuid.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t ms) : ms_(ms) {}
  std::int64_t now_ms() const override { return ms_.load(); }
  void set(std::int64_t ms) { ms_ = ms; }

 private:
  std::atomic<std::int64_t> ms_;
};

// Checks the text form and returns the 48-bit time stamp it carries.
std::int64_t check_form(const std::string& id, char version) {
  EXPECT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], version) << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  return std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

constexpr std::int64_t t0 = 1'717'171'717'171;  // a June 2024 time stamp

TEST(UuidV7, CarriesTheClockTimeInLowerCaseHyphenatedForm) {
  FakeClock clock(t0);
  UuidV7Generator gen(clock);
  EXPECT_EQ(check_form(gen.next(), '7'), t0);
  EXPECT_EQ(check_form(new_id(), '7') > t0, true);
}

TEST(UuidV7, StrictlyIncreasingInsideOneMillisecond) {
  FakeClock clock(t0);
  UuidV7Generator gen(clock);
  std::string prev = gen.next();
  for (int i = 0; i < 20'000; ++i) {
    std::string id = gen.next();
    ASSERT_LT(prev, id) << "after " << i << " ids";
    ASSERT_EQ(check_form(id, '7'), t0);
    prev = std::move(id);
  }
}

TEST(UuidV7, StaysIncreasingWhenTheClockStepsBack) {
  FakeClock clock(t0);
  UuidV7Generator gen(clock);
  const std::string before = gen.next();
  clock.set(t0 - 60'000);
  const std::string after = gen.next();
  EXPECT_LT(before, after);
  EXPECT_EQ(check_form(after, '7'), t0);  // keeps the last time stamp until the clock catches up
  clock.set(t0 + 1);
  const std::string later = gen.next();
  EXPECT_LT(after, later);
  EXPECT_EQ(check_form(later, '7'), t0 + 1);
}

TEST(UuidV7, UniqueAcrossThreads) {
  FakeClock clock(t0);
  UuidV7Generator gen(clock);
  constexpr int threads = 4, each = 2'000;
  std::vector<std::vector<std::string>> got(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) got[t].push_back(gen.next());
    });
  for (auto& th : pool) th.join();
  std::set<std::string> all;
  for (const auto& v : got) {
    for (std::size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);  // in order within each thread
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * each));
}

TEST(UuidV4, RandomVersionFour) {
  const std::string a = new_uuid_v4(), b = new_uuid_v4();
  check_form(a, '4');
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavrel
