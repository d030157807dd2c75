// A node's line: the first line of the input is its Hello, every further line one text frame, through admission
// and the frame handling the hub runs under its lock.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/line.hpp"
#include "quiet_log.hpp"

namespace {

class FixedClock final : public tavrel::Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::adapters::fleet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto hub = std::make_shared<FleetHub>(nullptr, tavrel::domain::fleet::FleetState{});
  FixedClock clock;
  auto newline = input.find('\n');
  // The registration waits for the hub's save turn: run it on a loop of its own (nothing else holds the turn).
  std::variant<Registered, Refused> admitted = Refused{};
  boost::asio::io_context io;
  boost::asio::co_spawn(io, admit(*hub, clock, std::nullopt, std::string(input.substr(0, newline))),
                        [&](std::exception_ptr failed, std::variant<Registered, Refused> got) {
                          if (!failed) admitted = std::move(got);
                        });
  io.run();
  auto* line = std::get_if<Registered>(&admitted);
  if (!line) return 0;
  while (newline != std::string_view::npos) {
    input.remove_prefix(newline + 1);
    newline = input.find('\n');
    if (!handle_frame(*hub, clock, *line, input.substr(0, newline))) break;
  }
  end_line(*hub, clock, *line);
  return 0;
}
