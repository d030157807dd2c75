#include "app/fakes/recording_bus.hpp"

namespace tavrel::testing {

std::vector<std::string> RecordingBus::types() {
  std::vector<std::string> out;
  for (auto& e : events()) out.emplace_back(domain::type_text(e));
  return out;
}

}  // namespace tavrel::testing
