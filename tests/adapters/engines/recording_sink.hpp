#pragma once
// A TurnSink that writes down every call, for tests.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "domain/chat/turn_sink.hpp"

namespace tavrel::testing {

class RecordingSink final : public domain::TurnSink {
 public:
  void on_delta(const std::string& piece) override {
    std::lock_guard lock(mu_);
    deltas.push_back(piece);
    calls.push_back("delta:" + piece);
  }
  void set_session(const std::string& key) override {
    std::lock_guard lock(mu_);
    sessions.push_back(key);
    calls.push_back("session:" + key);
  }
  void on_output(const std::string& text) override {
    std::lock_guard lock(mu_);
    outputs.push_back(text);
    calls.push_back("output:" + text);
  }
  void set_context_tokens(std::int64_t tokens) override {
    std::lock_guard lock(mu_);
    context_tokens.push_back(tokens);
    calls.push_back("context:" + std::to_string(tokens));
  }
  void set_usage(const domain::Usage& usage) override {
    std::lock_guard lock(mu_);
    usages.push_back(usage);
    calls.push_back("usage:" + std::to_string(usage.input) + "/" + std::to_string(usage.cached) + "/" +
                    std::to_string(usage.output));
  }

  std::string text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& d : deltas) out += d;
    return out;
  }

  std::vector<std::string> deltas;
  std::vector<std::string> sessions;
  std::vector<std::string> outputs;
  std::vector<std::int64_t> context_tokens;
  std::vector<domain::Usage> usages;
  std::vector<std::string> calls;  // every call in order, "kind:value"

 private:
  mutable std::mutex mu_;
};

}  // namespace tavrel::testing
