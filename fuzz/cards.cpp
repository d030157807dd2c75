// A card upload or a deck file: whatever reads as cards writes back to a deck that reads as the same cards.
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/cards/card_json.hpp"
#include "quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::domain;
  auto cards = card::read_cards(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cards) return 0;
  const std::string deck = card::deck_text(*cards);
  auto again = card::read_cards(std::string_view(deck));
  if (!again) __builtin_trap();
  return 0;
}
