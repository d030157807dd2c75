#include "adapters/engines/paced_engine.hpp"

namespace tavrel::adapters {

std::vector<std::string> split_pieces(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t sp = text.find(' ');
    if (sp == std::string_view::npos) {
      out.emplace_back(text);
      break;
    }
    out.emplace_back(text.substr(0, sp + 1));
    text.remove_prefix(sp + 1);
  }
  return out;
}

boost::asio::awaitable<void> PacedEngine::stream(std::string text, domain::TurnSink& sink) {
  for (const std::string& piece : split_pieces(text)) {
    if (step_.count() > 0) co_await clock_->sleep_ms(step_.count());
    sink.on_delta(piece);
  }
}

}  // namespace tavrel::adapters
