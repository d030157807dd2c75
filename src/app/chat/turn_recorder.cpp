#include "app/chat/turn_recorder.hpp"

#include <utility>

#include "domain/chat/event.hpp"
#include "support/core/log.hpp"

namespace tavrel::app::recording {

namespace {
// The log target of the whole turn path: the runner, the recorder and the engine listener.
constexpr std::string_view kTarget = "tavrel_server::app::send_turn";

domain::ChatEvent ev(auto v) { return domain::ChatEvent{std::move(v)}; }

}  // namespace

TurnRecorder::TurnRecorder(std::string thread_id, std::string message_id, ChunkChannel::Sender chunks,
                           std::shared_ptr<EventBus> bus, KeyChannel::Sender session_keys,
                           std::shared_ptr<MessageStore> messages)
    : thread_id_(std::move(thread_id)),
      message_id_(std::move(message_id)),
      started_(std::chrono::steady_clock::now()),
      chunks_(std::move(chunks)),
      bus_(std::move(bus)),
      session_keys_(std::move(session_keys)),
      messages_(std::move(messages)) {}

void TurnRecorder::on_delta(const std::string& piece) {
  if (piece.empty()) return;
  {
    // Under the text's lock, so that a seal falls wholly before or after a piece.
    std::lock_guard lk(text_mu_);
    if (sealed_) return;
    bus_->publish(ev(domain::chat_event::MessageDelta{thread_id_, message_id_, piece}));
    text_ += piece;
    // Taken on the engine's own loop, the piece costs no wake-up of the piece task on another thread. Either way
    // it is taken before the close, which goes through the piece task after the last piece.
    if (!messages_ || !messages_->append_behind(message_id_, piece)) chunks_.send(ChunkPiece{piece});
  }
  if (!first_delta_seen_.exchange(true)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
                        .count();
    log::info(kTarget, "첫 조각",
              {{"thread_item", thread_id_}, {"first_delta_ms", static_cast<long long>(ms < 0 ? 0 : ms)}});
  }
}

void TurnRecorder::seal() {
  std::lock_guard lk(text_mu_);
  sealed_ = true;
}

void TurnRecorder::set_session(const std::string& key) { session_keys_.send(KeySet{key}); }

void TurnRecorder::on_output(const std::string& model) {
  std::lock_guard lk(report_mu_);
  report_.model = model;
}

void TurnRecorder::set_context_tokens(std::int64_t tokens) {
  std::lock_guard lk(report_mu_);
  report_.context_tokens = tokens;
}

void TurnRecorder::set_usage(const domain::Usage& usage) {
  std::lock_guard lk(report_mu_);
  report_.usage = usage;
}

std::string TurnRecorder::text() const {
  std::lock_guard lk(text_mu_);
  return text_;
}

bool TurnRecorder::text_empty() const {
  std::lock_guard lk(text_mu_);
  return text_.empty();
}

TurnReport TurnRecorder::report() const {
  std::lock_guard lk(report_mu_);
  return report_;
}

asio::awaitable<Result<void>> store_retry(std::string what, std::function<asio::awaitable<Result<void>>()> op,
                                          std::vector<std::int64_t> delays_ms,
                                          std::function<asio::awaitable<void>(std::int64_t)> sleep) {
  Result<void> last = co_await op();
  for (std::size_t i = 0;; ++i) {
    if (last) co_return last;
    log::debug(kTarget, "저장 재시도", {{"error", last.error().text}, {"what", what}});
    if (i >= delays_ms.size()) co_return last;
    co_await sleep(delays_ms[i]);
    last = co_await op();
  }
}

asio::awaitable<void> persist_chunks(std::string message_id, ChunkChannel::Receiver rx,
                                     std::shared_ptr<MessageStore> messages, std::vector<std::int64_t> delays_ms,
                                     std::function<asio::awaitable<void>(std::int64_t)> sleep) {
  std::optional<ChunkWrite> next;
  for (;;) {
    if (!next) {
      next = co_await rx.recv();
      if (!next) co_return;  // every sender gone
    }
    ChunkWrite item = std::move(*next);
    next.reset();
    if (auto* piece = std::get_if<ChunkPiece>(&item)) {
      std::string batch = std::move(piece->text);
      // Whatever piled up while the last write was in flight goes out in this one write.
      while (auto more = rx.try_recv()) {
        if (auto* p = std::get_if<ChunkPiece>(&*more)) {
          batch += p->text;
        } else {
          next = std::move(more);
          break;
        }
      }
      auto r = co_await store_retry(
          "조각",
          [&]() -> asio::awaitable<Result<void>> { co_return co_await messages->stream_append(message_id, batch); },
          delays_ms, sleep);
      if (!r) log::warn(kTarget, "조각 저장 실패", {{"error", r.error().text}});
      continue;
    }
    co_return;  // ChunkEnd
  }
}

asio::awaitable<void> store_session_key(std::string thread_id, KeyChannel::Receiver rx,
                                        std::shared_ptr<ThreadStore> threads) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item || std::holds_alternative<KeyStop>(*item)) co_return;
    std::optional<std::string> key;
    if (auto* set = std::get_if<KeySet>(&*item)) key = set->key;
    auto r = co_await threads->set_session_key(thread_id, key);
    if (!r)
      log::warn(kTarget, "세션 열쇠 저장 실패 — 다음 왕복이 이어지지 않는다", {{"error", r.error().text}});
  }
}

}  // namespace tavrel::app::recording
