// The close-code follower under every WebSocket stream of the hub, over a client's bytes cut into reads as the
// input says: the bytes come out the same however they were cut (a code split between two reads is settled by the
// byte that follows, as the socket peeks at it), and no close frame in them keeps a code of 5000 or above. The
// first byte says how many of the next bytes are read sizes (taken in turn, a 0 standing for one byte); the rest
// is the stream.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "adapters/http/websocket/close_code_scan.hpp"
#include "quiet_log.hpp"

namespace {

using tavrel::adapters::http::CloseCodeScan;

// Scans `bytes` in reads of the given sizes, settling a code a read leaves undecided with the byte after it (and
// the last one as forbidden, since no byte follows).
void scan_in_reads(std::vector<std::uint8_t>& bytes, std::span<const std::uint8_t> sizes) {
  CloseCodeScan scan;
  std::size_t at = 0;
  for (std::size_t k = 0; at < bytes.size(); ++k) {
    const std::size_t size = sizes.empty() ? bytes.size() : std::max<std::size_t>(1, sizes[k % sizes.size()]);
    const std::size_t take = std::min(size, bytes.size() - at);
    scan.scan(std::span(bytes).subspan(at, take));
    at += take;
    if (scan.undecided()) {
      if (at < bytes.size()) {
        scan.settle(bytes[at]);
      } else {
        scan.settle_forbidden();
      }
    }
  }
}

// Walks the frames of `bytes`: false when a close frame's whole code is 5000 or above.
bool codes_allowed(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const std::uint8_t opcode = bytes[at] & 0x0F;
    const std::uint8_t second = bytes[at + 1];
    std::size_t head = 2;
    std::uint64_t length = second & 0x7F;
    const std::size_t width = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (at + head + width > bytes.size()) return true;
    if (width > 0) {
      length = 0;
      for (std::size_t k = 0; k < width; ++k) length = (length << 8) | bytes[at + head + k];
      head += width;
    }
    std::uint8_t key[4] = {};
    if (second & 0x80) {
      if (at + head + 4 > bytes.size()) return true;
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + head), 4, key);
      head += 4;
    }
    const std::size_t payload = at + head;
    if (opcode == 0x8 && length >= 2 && payload + 2 <= bytes.size()) {
      const unsigned code = unsigned(bytes[payload] ^ key[0]) << 8 | (bytes[payload + 1] ^ key[1]);
      if (code >= 5000) return false;
    }
    if (length > bytes.size() - payload) return true;
    at = payload + static_cast<std::size_t>(length);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const std::uint8_t> sizes(data + 1, count);
  const std::vector<std::uint8_t> stream(data + 1 + count, data + size);
  auto whole = stream;
  scan_in_reads(whole, {});
  auto cut = stream;
  scan_in_reads(cut, sizes);
  if (cut != whole) __builtin_trap();
  if (!codes_allowed(whole)) __builtin_trap();
  return 0;
}
