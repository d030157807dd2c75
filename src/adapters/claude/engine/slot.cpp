#include "adapters/claude/engine/slot.hpp"

#include "support/core/log.hpp"

namespace tavrel::adapters::claude_cli_engine {
namespace {
constexpr std::string_view log_target = "tavrel_server::adapters::claude_cli_engine::slot";
}

void TurnState::sink_facts(const LineFacts& line) {
  if (line.session_id) sink_->set_session(*line.session_id);
  if (line.model) sink_->on_output(*line.model);
  if (line.context_tokens) sink_->set_context_tokens(*line.context_tokens);
  if (line.usage) sink_->set_usage(*line.usage);
}

void TurnState::on_line(const LineFacts& line, Instant now, bool more_waiting) {
  if (interrupted_) {
    pending_.clear();
    sink_facts(line);
    return;
  }
  if (line.text_piece) {
    saw_output_ = true;
    unmatched_ += *line.text_piece;
    pending_ += *line.text_piece;
    if (more_waiting || (last_flush_ && now - *last_flush_ < piece_window)) return;
    flush(now);
    return;
  }
  flush(now);
  if (line.stop_hook) {
    unmatched_.clear();
    if (held_) ends_with_newline_ = held_from_;
    held_ = std::string();
    held_from_ = ends_with_newline_;
    return;
  }
  sink_facts(line);
  for (const LineItem& item : line.items) {
    if (item.kind == LineItem::Kind::tool_line) {
      tool_line(item.text);
    } else {
      text_block(item.text);
    }
  }
}

void TurnState::tool_line(const std::string& line) {
  saw_output_ = true;
  if (held_) {
    if (!held_->empty()) sink_->on_delta(*held_);
    held_.reset();
  }
  sink_->on_delta(ends_with_newline_ ? line + "\n" : "\n" + line + "\n");
  ends_with_newline_ = true;
}

// A final text block against the pieces already streamed.
void TurnState::text_block(const std::string& block) {
  if (unmatched_.empty()) {
    emit(block);
    return;
  }
  if (unmatched_.starts_with(block)) {
    unmatched_.erase(0, block.size());
    return;
  }
  std::string old = std::move(unmatched_);
  unmatched_.clear();
  if (block.size() > old.size() && block.starts_with(old)) {
    emit(block.substr(old.size()));
    return;
  }
  log::warn(log_target, "조각과 완성 블록이 어긋나 블록을 버린다");
}

void TurnState::emit(const std::string& text) {
  saw_output_ = true;
  ends_with_newline_ = text.ends_with('\n');
  if (held_) {
    *held_ += text;
  } else {
    sink_->on_delta(text);
  }
}

void TurnState::flush(Instant now) {
  if (pending_.empty()) return;
  std::string pieces = std::move(pending_);
  pending_.clear();
  ends_with_newline_ = pieces.ends_with('\n');
  if (held_) {
    *held_ += pieces;
  } else {
    sink_->on_delta(pieces);
  }
  last_flush_ = now;
}

void TurnState::finish(app::TurnOutcome outcome, Instant now) {
  flush(now);
  if (!outcome_) return;
  OutcomeSender send = std::move(outcome_);
  outcome_ = nullptr;
  send(std::move(outcome));
}

}  // namespace tavrel::adapters::claude_cli_engine
