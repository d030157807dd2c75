// The texts the hub reads off messages and model output: a message's directives, a title reply, a line of the
// engine's output.
#include <cstdint>
#include <string_view>

#include "adapters/claude/engine/reader.hpp"
#include "domain/chat/directive.hpp"
#include "domain/chat/thread.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)domain::directive::parse(text);
  (void)domain::thread::parse_title_reply(text);
  (void)adapters::claude_cli_engine::reader::read_line(text);
  return 0;
}
