#include "support/core/uuid.hpp"

#include <array>
#include <chrono>

#include "support/core/crypto.hpp"

namespace tavrel {
namespace {

// Layout of the 128 bits (RFC 9562): 48-bit Unix time in ms, 4-bit version, 12 bits + 2-bit variant + 62 bits.
// The 12 bits after the version and the first 30 bits after the variant form a 42-bit counter; the last 32
// bits are random in every id. A new millisecond starts the counter at a random value below 2^41, which leaves
// at least 2^41 steps before it would overflow into the next millisecond.
constexpr int counter_bits = 42;
constexpr std::uint64_t counter_max = (std::uint64_t{1} << counter_bits) - 1;
constexpr std::int64_t max_time_ms = (std::int64_t{1} << 48) - 1;

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  crypto::fill_random(&v, sizeof v);
  return v;
}

std::string to_text(const std::array<std::uint8_t, 16>& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0F];
  }
  return out;
}

class SystemTime final : public Clock {
 public:
  std::int64_t now_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

std::string UuidV7Generator::next() {
  std::int64_t ms;
  std::uint64_t counter;
  {
    std::lock_guard lock(mutex_);
    std::int64_t now = clock_.now_ms();
    if (now < 0) now = 0;
    if (now > max_time_ms) now = max_time_ms;
    if (now > last_ms_) {
      last_ms_ = now;
      counter_ = random_u64() & (counter_max >> 1);
    } else if (counter_ < counter_max) {
      ++counter_;  // same millisecond, or the clock stepped back: stay on the last time stamp
    } else {
      ++last_ms_;  // counter exhausted: borrow the next millisecond
      counter_ = random_u64() & (counter_max >> 1);
    }
    ms = last_ms_;
    counter = counter_;
  }
  const std::uint64_t tail = random_u64();
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ms) >> (40 - 8 * i));
  const std::uint64_t hi12 = counter >> 30;           // top 12 counter bits
  const std::uint64_t lo30 = counter & 0x3FFF'FFFF;   // low 30 counter bits
  b[6] = static_cast<std::uint8_t>(0x70 | (hi12 >> 8));
  b[7] = static_cast<std::uint8_t>(hi12 & 0xFF);
  b[8] = static_cast<std::uint8_t>(0x80 | (lo30 >> 24));
  b[9] = static_cast<std::uint8_t>((lo30 >> 16) & 0xFF);
  b[10] = static_cast<std::uint8_t>((lo30 >> 8) & 0xFF);
  b[11] = static_cast<std::uint8_t>(lo30 & 0xFF);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(tail >> (8 * i));
  return to_text(b);
}

std::string new_id() {
  static const SystemTime clock;
  static UuidV7Generator generator(clock);
  return generator.next();
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  crypto::fill_random(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return to_text(b);
}

}  // namespace tavrel
