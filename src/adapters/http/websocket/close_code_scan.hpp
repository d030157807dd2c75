#pragma once
// Follows a client's WebSocket frames through its bytes as they arrive and mends, in place, the status code of a
// close frame that the protocol forbids but Beast would take and echo: 5000 and above (RFC 6455 7.4.2). Such a
// code is rewritten to one below 256, which Beast refuses like every other forbidden code: it answers 1002
// (protocol error) and ends the connection. Every other byte is left as it came. Pure: no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::adapters::http {

class CloseCodeScan {
 public:
  // Scans bytes that follow those scanned before. The bytes of one read may come in several spans; a close code
  // whose high byte ends one span is settled by the first byte of the next. After the last span of a read,
  // `undecided` tells whether that read ended on a high byte only the next byte decides.
  void scan(std::span<std::uint8_t> bytes);

  // Whether the last byte scanned is the high byte of a close code that only the byte after it decides (a high
  // byte of 0x13: 4864 to 5119). Its place must stay valid until `settle`.
  bool undecided() const { return pending_ != nullptr; }

  // Settles the undecided high byte with the byte that follows it on the connection (as sent, masked), read ahead
  // without being taken; that byte is scanned later as it comes.
  void settle(std::uint8_t next);
  // Settles the undecided high byte as a forbidden code, whatever the byte after it.
  void settle_forbidden();

 private:
  // The high byte at `high` with the low byte `low` (both as sent): rewritten when together they code 5000 or more.
  void decide(std::uint8_t& high, std::uint8_t low) const;

  std::array<std::uint8_t, 14> head_{};  // the frame head being gathered
  std::size_t head_have_ = 0;
  std::uint64_t payload_left_ = 0;  // bytes of the current frame's payload still to come
  std::uint64_t payload_at_ = 0;    // bytes of the current frame's payload passed already
  bool close_ = false;              // the current frame is a close frame with a status code
  std::array<std::uint8_t, 4> key_{};
  std::uint8_t* pending_ = nullptr;  // an undecided high byte, in the caller's bytes
};

}  // namespace tavrel::adapters::http
