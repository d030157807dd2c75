#pragma once
// Content codings of HTTP answers: gzip (zlib) and zstd (libzstd).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::adapters::http {

enum class Coding { gzip, zstd };

// The Content-Encoding token: "gzip" or "zstd".
std::string_view coding_name(Coding coding);

// A compressor for one body, fed whole or chunk by chunk.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // Compresses `input` and gives what can be sent so far; with `flush` everything fed so far is made
  // decodable (for streamed chunks). Empty on failure; see failed().
  virtual std::string update(std::string_view input, bool flush) = 0;
  // Ends the body and gives the remaining bytes.
  virtual std::string finish() = 0;
  virtual bool failed() const = 0;

  // At the coding's default level (gzip 6, zstd 3); `level` overrides it. Never null.
  static std::unique_ptr<Encoder> make(Coding coding, std::optional<int> level = std::nullopt);
};

// The whole body compressed in one go; none when the library fails. A gzip member has the 10-byte header
// 1F 8B 08 00 00000000 00 FF: no name, modification time 0, operating system unknown.
std::optional<std::string> compress(Coding coding, std::string_view body, std::optional<int> level = std::nullopt);

// Decompression, for tests and tools; none when the input is not one complete, valid body.
std::optional<std::string> decompress(Coding coding, std::string_view body);

}  // namespace tavrel::adapters::http
