#include "adapters/http/websocket/close_code_scan.hpp"

#include <algorithm>

namespace tavrel::adapters::http {
namespace {

constexpr std::uint8_t kCloseOpcode = 0x8;
// The first code the protocol forbids, 5000 = 0x1388: a high byte above 0x13 is always one, 0x13 only with a low
// byte of 0x88 or more.
constexpr std::uint8_t kForbiddenHigh = 0x13;
constexpr std::uint8_t kForbiddenLow = 0x88;

// The bytes of a frame head: two, the extended length (2 or 8), the masking key (4) when the mask bit is set.
std::size_t head_size(std::uint8_t second) {
  const std::uint8_t len7 = second & 0x7F;
  std::size_t n = 2;
  if (len7 == 126) n += 2;
  if (len7 == 127) n += 8;
  if (second & 0x80) n += 4;
  return n;
}

}  // namespace

void CloseCodeScan::decide(std::uint8_t& high, std::uint8_t low) const {
  const std::uint8_t h = high ^ key_[0];
  const std::uint8_t l = low ^ key_[1];
  // Rewritten to a high byte of 0, the code becomes `l`: below 256, which Beast refuses.
  if (h > kForbiddenHigh || (h == kForbiddenHigh && l >= kForbiddenLow)) high = key_[0];
}

void CloseCodeScan::settle(std::uint8_t next) {
  if (!pending_) return;
  decide(*pending_, next);
  pending_ = nullptr;
}

void CloseCodeScan::settle_forbidden() {
  if (!pending_) return;
  *pending_ = key_[0];
  pending_ = nullptr;
}

void CloseCodeScan::scan(std::span<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // The low byte of a code whose high byte ended the span before.
  if (pending_) settle(bytes[0]);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (payload_left_ == 0) {
      head_[head_have_++] = bytes[i++];
      if (head_have_ < 2 || head_have_ < head_size(head_[1])) continue;
      const std::uint8_t len7 = head_[1] & 0x7F;
      std::uint64_t len = len7;
      std::size_t at = 2;
      if (len7 >= 126) {
        const std::size_t width = len7 == 126 ? 2 : 8;
        len = 0;
        for (std::size_t k = 0; k < width; ++k) len = (len << 8) | head_[2 + k];
        at += width;
      }
      key_ = {};
      if (head_[1] & 0x80) std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(at), 4, key_.begin());
      close_ = (head_[0] & 0x0F) == kCloseOpcode && len >= 2;
      payload_left_ = len;
      payload_at_ = 0;
      head_have_ = 0;
      continue;
    }
    if (close_ && payload_at_ == 0) {
      if (i + 1 < bytes.size()) {
        decide(bytes[i], bytes[i + 1]);
      } else if ((bytes[i] ^ key_[0]) == kForbiddenHigh) {
        pending_ = &bytes[i];
      } else {
        decide(bytes[i], key_[1]);  // the low byte does not matter: any stands in for it
      }
    }
    const std::uint64_t take = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
    i += static_cast<std::size_t>(take);
    payload_at_ += take;
    payload_left_ -= take;
  }
}

}  // namespace tavrel::adapters::http
