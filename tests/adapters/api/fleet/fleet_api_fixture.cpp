#include "adapters/api/fleet/fleet_api_fixture.hpp"

#include <boost/asio/io_context.hpp>

#include "adapters/http/own_user.hpp"
#include "support/async/task.hpp"
#include "support/run_coro.hpp"
#include "support/env_table.hpp"

namespace tavrel::testing {

namespace asio = boost::asio;
using adapters::fleet::FleetHub;

adapters::http::PathParams path_param(std::string name, std::string value) {
  adapters::http::PathParams p;
  p.add(std::move(name), std::move(value));
  return p;
}

std::string error_text(const FleetAnswer& answer) {
  return answer.json.get("error").is_string() ? answer.json.get("error").as_string() : answer.body;
}

FleetApi::FleetApi() {
  adapters::fleet::FleetTiming timing;
  timing.second = std::chrono::milliseconds(40);
  timing.call_pass = std::chrono::milliseconds(4);
  timing.claim_pass = std::chrono::milliseconds(4);
  timing.membership_quiet = std::chrono::milliseconds(20);
  timing.drain_pass = std::chrono::milliseconds(4);
  hub = std::make_shared<FleetHub>(nullptr, domain::fleet::FleetState{}, timing);
  audit = std::make_shared<adapters::fleet::AuditLog>(dir / "fleet-audit.jsonl", clock);
  state.fleet = hub;
  state.fleet_audit = audit;
  state.fleet_audit_path = audit->path();
  state.denials = audit;
  state.data_dir = dir.path();
  state.env = env_table({});
}

void FleetApi::set_env(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
  state.env = env_table(env_);
}

adapters::http::Request FleetApi::request(std::string method, std::string target, std::string body,
                                          std::map<std::string, std::string> headers) const {
  adapters::http::Request req;
  req.method = std::move(method);
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.peer = "127.0.0.1";
  from_own_user(req);
  if (!body.empty()) req.headers.add("content-type", "application/json");
  for (auto& [k, v] : headers) {
    if (k == "peer") {
      req.peer = v;
    } else {
      req.headers.add(k, v);
    }
  }
  req.body = std::move(body);
  return req;
}

adapters::fleet::Registered FleetApi::attach(const std::string& hello,
                                             std::function<std::optional<std::string>(const json::Value&)> answer) {
  auto admitted = run_coro(adapters::fleet::admit(*hub, *clock, std::nullopt, hello));
  auto line = std::get<adapters::fleet::Registered>(admitted);
  agents_.push_back(Agent{line, std::move(answer)});
  return line;
}

void FleetApi::run_task(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  std::vector<async::Task> serving;
  for (auto& agent : agents_) {
    serving.push_back(async::Task::spawn(io.get_executor(), [this, agent]() -> asio::awaitable<void> {
      for (;;) {
        auto frame = co_await agent.line.queue->receive();
        if (!frame) co_return;
        auto parsed = json::parse(frame->text);
        if (!parsed || !agent.answer) continue;
        if (auto reply = agent.answer(*parsed)) adapters::fleet::handle_frame(*hub, *clock, agent.line, *reply);
      }
    }));
  }
  async::Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await body();
    for (auto& t : serving) t.abort();
  });
  io.run();
}

FleetAnswer FleetApi::run(Handler handler, adapters::http::Request request, adapters::http::PathParams params) {
  FleetAnswer out;
  run_task([&]() -> asio::awaitable<void> {
    adapters::http::Response res = co_await handler(state, request, params);
    out.status = res.status;
    out.body = std::string(res.body.bytes());
    if (auto parsed = json::parse(out.body)) out.json = std::move(*parsed);
  });
  return out;
}

void FleetApi::use_store(std::shared_ptr<adapters::fleet::FleetStateStore> store) {
  hub = FleetHub::open(std::move(store), hub->timing()).value();
  state.fleet = hub;
}

void FleetApi::listen() { events_ = hub->subscribe(); }

std::vector<json::Value> FleetApi::published() {
  std::vector<json::Value> out;
  while (events_) {
    auto item = events_->try_recv();
    if (!item || !item->is_value()) break;
    if (auto v = json::parse(*item->value)) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<json::Value> FleetApi::audit_lines() const {
  audit->settle_denials();
  std::vector<json::Value> out;
  std::string text = read_file(audit->path());
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (auto v = json::parse(text.substr(start, end - start))) out.push_back(std::move(*v));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

}  // namespace tavrel::testing
