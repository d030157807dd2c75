#include "adapters/http/websocket/close_code_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrel::adapters::http {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kKey[4] = {0x5a, 0xc3, 0x0f, 0x96};

// A masked client frame with kKey; the length in the form its size asks for (7 bits, 16 or 64).
Bytes frame(std::uint8_t opcode, const Bytes& payload, bool long_form = false) {
  Bytes f{static_cast<std::uint8_t>(0x80 | opcode)};
  const std::uint64_t n = payload.size();
  if (long_form) {
    f.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
  } else if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  }
  f.insert(f.end(), kKey, kKey + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ kKey[i % 4]);
  return f;
}

Bytes close_payload(std::uint32_t code, const std::string& reason = "bye") {
  Bytes p{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  p.insert(p.end(), reason.begin(), reason.end());
  return p;
}

// The code of the close frame that starts at `at`, unmasked.
std::uint32_t code_at(const Bytes& bytes, std::size_t at) {
  const std::size_t payload = at + 6;
  return (static_cast<std::uint32_t>(bytes[payload] ^ kKey[0]) << 8) | (bytes[payload + 1] ^ kKey[1]);
}

// Scans `bytes` as reads of the given sizes would bring them (the rest in one read), settling an undecided code
// with the byte that follows as the socket's look-ahead would.
Bytes scanned(Bytes bytes, const std::vector<std::size_t>& reads) {
  CloseCodeScan scan;
  std::size_t at = 0;
  auto one_read = [&](std::size_t n) {
    scan.scan(std::span(bytes.data() + at, n));
    at += n;
    if (scan.undecided() && at < bytes.size()) scan.settle(bytes[at]);
  };
  for (std::size_t n : reads) one_read(std::min(n, bytes.size() - at));
  if (at < bytes.size()) one_read(bytes.size() - at);
  return bytes;
}

// Codes the protocol forbids that Beast would take (5000 and above) come out below 256, which Beast refuses; every
// other code and every other byte comes out as it went in, however the reads split the frames.
TEST(CloseCodeScan, MendsOnlyTheCodesFromFiveThousandUpWhereverTheReadsSplitThem) {
  struct Case {
    std::uint32_t code;
    bool mended;
  };
  const Case cases[] = {{999, false},  {1000, false}, {1004, false}, {1005, false}, {1006, false},
                        {1015, false}, {2999, false}, {3000, false}, {4863, false}, {4864, false},
                        {4999, false}, {5000, true},  {5119, true},  {5120, true},  {65535, true}};
  // Frames before the close keep the scan in step: each length form, an empty ping, a fragment.
  Bytes before = frame(0x1, Bytes(200, 'a'));
  for (const Bytes& f : {frame(0x9, {}), frame(0x2, Bytes(70, 'b'), true), frame(0x0, Bytes(3, 'c'))})
    before.insert(before.end(), f.begin(), f.end());
  // A close frame whose payload reads like a close code is still a payload, not a frame.
  const Bytes decoy = frame(0x1, {0x88, 0x82, 0x13, 0x88});
  before.insert(before.end(), decoy.begin(), decoy.end());

  for (const auto& c : cases) {
    Bytes bytes = before;
    const std::size_t at = bytes.size();
    const Bytes close = frame(0x8, close_payload(c.code));
    bytes.insert(bytes.end(), close.begin(), close.end());
    const Bytes after = frame(0x1, {'z'});
    bytes.insert(bytes.end(), after.begin(), after.end());

    std::vector<std::vector<std::size_t>> splits = {{}, std::vector<std::size_t>(bytes.size(), 1)};
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) splits.push_back({cut});
    for (const auto& reads : splits) {
      const Bytes out = scanned(bytes, reads);
      const std::string where = std::to_string(c.code) + " read in " + std::to_string(reads.size() + 1) + " parts" +
                                (reads.size() == 1 ? " cut at " + std::to_string(reads[0]) : "");
      if (c.mended) {
        EXPECT_EQ(code_at(out, at), c.code & 0xFF) << where;
        Bytes rest = out;
        rest[at + 6] = bytes[at + 6];
        EXPECT_EQ(rest, bytes) << where << ": only the high byte changes";
      } else {
        EXPECT_EQ(out, bytes) << where;
      }
    }
  }
}

// A close frame without a code (or a one-byte payload, which Beast refuses itself) has nothing to mend.
TEST(CloseCodeScan, LeavesCloseFramesWithoutACodeAlone) {
  for (const Bytes& payload : {Bytes{}, Bytes{0xff}}) {
    Bytes bytes = frame(0x8, payload);
    const Bytes next = frame(0x8, close_payload(5000));
    bytes.insert(bytes.end(), next.begin(), next.end());
    const Bytes out = scanned(bytes, {});
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6 + static_cast<std::ptrdiff_t>(payload.size()), bytes.begin()));
    EXPECT_EQ(code_at(out, 6 + payload.size()), 5000u & 0xFF);
  }
}

// A high byte that ends a read and whose low byte has not come is settled as forbidden when asked to be.
TEST(CloseCodeScan, AnUndecidedCodeMaySettleAsForbidden) {
  for (std::uint32_t code : {4900u, 5000u}) {
    Bytes bytes = frame(0x8, close_payload(code));
    CloseCodeScan scan;
    scan.scan(std::span(bytes.data(), 7));
    ASSERT_TRUE(scan.undecided()) << code;
    scan.settle_forbidden();
    EXPECT_FALSE(scan.undecided());
    EXPECT_LT(code_at(bytes, 0), 256u) << code;
  }
  // Any other high byte is decided by itself.
  Bytes bytes = frame(0x8, close_payload(6000));
  CloseCodeScan scan;
  scan.scan(std::span(bytes.data(), 7));
  EXPECT_FALSE(scan.undecided());
  EXPECT_LT(code_at(bytes, 0), 256u);
}

}  // namespace
}  // namespace tavrel::adapters::http
