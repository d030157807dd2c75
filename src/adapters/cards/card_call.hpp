#pragma once
// The card call of a collection run over card collection (adapters/cards_collect): the transcript, the plan, the
// options and the artifacts of one thread, with the link titles shared by the calls of one run.
#include <filesystem>
#include <memory>

#include "adapters/cards_collect/card.hpp"
#include "app/cards/collect.hpp"
#include "app/cards/ports.hpp"

namespace tavrel::adapters::cards {

class CollectCardCall final : public app::cards::CardCall {
 public:
  explicit CollectCardCall(cards_collect::CardCall call) : call_(std::move(call)) {}
  bool inside_turn() const override;
  std::unique_ptr<Run> start_run() override;

 private:
  cards_collect::CardCall call_;
};

// What a collection run is given: the lock file and the card call.
struct CollectOptions {
  std::filesystem::path lock_path;  // the lock file, in the data folder (the assembly names it)
  cards_collect::CardCall call;     // the environment and the programs the card calls use
};

// The collection's ports: the card call over `options.call` and the lock of `options.lock_path`.
app::cards::CollectPorts collect_ports(CollectOptions options);

}  // namespace tavrel::adapters::cards
