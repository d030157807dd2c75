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
  std::unique_ptr<app::BusReceiver<app::SharedEvent>> subscribe() override { return nullptr; }
  app::ReplayAnswer replay_since(std::optional<app::BusPosition>) override { return {}; }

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
};

}  // namespace tavrel::testing
