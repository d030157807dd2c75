#pragma once
// A fleet hub with its audit log in a temporary data folder, short waits and a manual clock, and helpers that run
// fleet handlers and a scripted node agent on one local loop.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/api/state.hpp"
#include "adapters/fleet/audit_log.hpp"
#include "adapters/fleet/hub.hpp"
#include "adapters/fleet/line.hpp"
#include "adapters/http/message.hpp"
#include "adapters/http/router.hpp"
#include "support/async/async_clock.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::testing {

struct FleetAnswer {
  unsigned status = 0;
  std::string body;
  json::Value json;
};

// Path parameters of one name.
adapters::http::PathParams path_param(std::string name, std::string value);
// The "error" text of an answer, else its whole body.
std::string error_text(const FleetAnswer& answer);

class FleetApi {
 public:
  using Handler = boost::asio::awaitable<adapters::http::Response> (*)(const adapters::http_api::ApiState&,
                                                                       adapters::http::Request&,
                                                                       const adapters::http::PathParams&);
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  FleetApi();

  // A request from this machine (loopback peer) unless headers say otherwise.
  adapters::http::Request request(std::string method, std::string target, std::string body = {},
                                  std::map<std::string, std::string> headers = {}) const;
  // Runs the handler on a local loop (with the agents' tasks) to its end.
  FleetAnswer run(Handler handler, adapters::http::Request request, adapters::http::PathParams params = {});
  // Runs `body` on a local loop (with the agents' tasks, as a task of its own) to its end.
  void run_task(std::function<boost::asio::awaitable<void>()> body);
  // Replaces the hub by one over `store` (loaded from it) with the same waits.
  void use_store(std::shared_ptr<adapters::fleet::FleetStateStore> store);
  // The fleet events published from now on, as values, drained by published().
  void listen();
  std::vector<json::Value> published();

  // A node that answers every call frame as `answer` says: given the frame, the result frame to send (none: no
  // answer). Registered at once; it serves while the loop of run() turns.
  adapters::fleet::Registered attach(const std::string& hello,
                                     std::function<std::optional<std::string>(const json::Value& frame)> answer = {});
  // The audit log's lines as values.
  std::vector<json::Value> audit_lines() const;
  void set_env(std::string name, std::string value);

  TempDir dir;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>(kStart);
  std::shared_ptr<adapters::fleet::FleetHub> hub;
  std::shared_ptr<adapters::fleet::AuditLog> audit;
  adapters::http_api::ApiState state{clock};

 private:
  struct Agent {
    adapters::fleet::Registered line;
    std::function<std::optional<std::string>(const json::Value&)> answer;
  };
  std::vector<Agent> agents_;
  std::optional<async::BroadcastReceiver<std::string>> events_;
  std::map<std::string, std::string> env_;
};

}  // namespace tavrel::testing
