#pragma once
// Node agents of the fleet benchmarks: one task per attached line that answers every call frame at once with an
// `ok` result.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/line.hpp"
#include "support/async/task.hpp"
#include "support/core/clock.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::bench {

template <class HubPtr, class ClockPtr>
std::vector<async::Task> answering_agents(boost::asio::io_context& io, HubPtr hub, ClockPtr clock,
                                          const std::vector<adapters::fleet::Registered>& lines) {
  std::vector<async::Task> agents;
  agents.reserve(lines.size());
  for (const auto& line : lines) {
    agents.push_back(async::Task::spawn(io.get_executor(), [hub, clock, line]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto frame = co_await line.queue->receive();
        if (!frame) co_return;
        auto parsed = json::parse(frame->text);
        const std::string reply = R"({"m":"result","ok":true,"id":)" + json::write(parsed->get("id")) + "}";
        adapters::fleet::handle_frame(*hub, *clock, line, reply);
      }
    }));
  }
  return agents;
}

}  // namespace tavrel::bench
