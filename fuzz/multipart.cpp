// The multipart form reader of uploads: the first line is the Content-Type header, the rest the body.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/http/multipart_form.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::adapters;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto boundary = multipart::boundary_of(input.substr(0, newline));
  if (!boundary) return 0;
  const std::string body(input.substr(newline + 1));
  multipart::Reader reader(body, *boundary, (size & 1) != 0);
  for (int parts = 0; parts < 64; ++parts) {
    auto head = reader.next_part();
    if (!head || !*head) break;
    if (parts % 2 == 0 && !reader.content()) break;
  }
  return 0;
}
