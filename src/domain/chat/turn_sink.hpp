#pragma once
// What a running turn hands the engine: the callbacks through which the answer arrives.
#include <cstdint>
#include <string>

#include "domain/chat/message.hpp"

namespace tavrel::domain {

// Every operation is a plain call made while the engine holds its own locks: it must return quickly, never
// wait, never fail toward the engine and never call back into the engine.
class TurnSink {
 public:
  virtual ~TurnSink() = default;
  // One piece of the answer text (streamed text, the rest of a final block, or a tool line). Empty pieces are
  // the sink's to ignore.
  virtual void on_delta(const std::string& piece) = 0;
  // The engine's session key for the thread.
  virtual void set_session(const std::string& key) = 0;
  // A side fact of the run; the command-line engine passes the model name. The latest one counts.
  virtual void on_output(const std::string& text) = 0;
  // Tokens the context holds now. The latest one counts.
  virtual void set_context_tokens(std::int64_t tokens) = 0;
  // Token usage of the answer. The latest one counts.
  virtual void set_usage(const Usage& usage) = 0;
};

// A sink that drops everything: the turn still runs, its output goes nowhere.
class DiscardSink final : public TurnSink {
 public:
  void on_delta(const std::string&) override {}
  void set_session(const std::string&) override {}
  void on_output(const std::string&) override {}
  void set_context_tokens(std::int64_t) override {}
  void set_usage(const Usage&) override {}
};

}  // namespace tavrel::domain
