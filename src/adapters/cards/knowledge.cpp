#include "adapters/cards/knowledge.hpp"

namespace tavrel::adapters::cards {

boost::asio::awaitable<Result<json::Value>> KgTool::decide(std::string ref, std::string verb,
                                                           std::optional<std::string> note) {
  co_return co_await kg::card_decision(std::move(ref), std::move(verb), std::move(note), runner_);
}

}  // namespace tavrel::adapters::cards
