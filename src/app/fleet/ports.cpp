#include "app/fleet/ports.hpp"

namespace tavrel::app::fleet {

TurnPlace::~TurnPlace() {
  if (!joined_ || !state_) return;
  auto tables = state_->lock();
  leave(*tables);
}

void TurnPlace::join(FleetTables& tables, std::int64_t now_ms) {
  domain::fleet::join_turn(tables.turn_queues(), node_, session_, now_ms);
  joined_ = true;
}

void TurnPlace::leave(FleetTables& tables) {
  if (joined_) domain::fleet::leave_turn(tables.turn_queues(), node_, session_);
  joined_ = false;
}

}  // namespace tavrel::app::fleet
