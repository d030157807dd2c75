#pragma once
// An event bus that keeps every published event for the test to read.
#include <mutex>
#include <string>
#include <vector>

#include "app/ports/event_bus.hpp"

namespace tavrel::testing {

class RecordingBus final : public app::EventBus {
 public:
  void publish(domain::ChatEvent event) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(event));
  }
  app::LiveReceiver subscribe(const boost::asio::any_io_executor& ex) override { return live_.subscribe(ex); }
  app::Replay replay_since(std::optional<app::ResumePoint>, const boost::asio::any_io_executor& ex) override {
    app::Replay r;
    r.receiver = seq_.subscribe(ex);
    return r;
  }
  std::vector<domain::ChatEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // The type texts of the events, in order ("message_delta" ...).
  std::vector<std::string> types();

 private:
  std::mutex mu_;
  std::vector<domain::ChatEvent> events_;
  app::Broadcast<domain::ChatEvent> live_{1024};
  app::Broadcast<app::SequencedEvent> seq_{1024};
};

}  // namespace tavrel::testing
