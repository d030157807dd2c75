#pragma once
// The knowledge tool of the cards: `kg card <ref> <verb>` run as the runner says.
#include "adapters/calendar/kg.hpp"
#include "app/cards/ports.hpp"

namespace tavrel::adapters::cards {

class KgTool final : public app::cards::KnowledgeTool {
 public:
  explicit KgTool(kg::KgRunner runner) : runner_(std::move(runner)) {}
  boost::asio::awaitable<Result<json::Value>> decide(std::string ref, std::string verb,
                                                     std::optional<std::string> note) override;

 private:
  kg::KgRunner runner_;
};

}  // namespace tavrel::adapters::cards
