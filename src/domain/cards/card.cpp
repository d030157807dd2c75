#include "domain/cards/card.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace tavrel::domain::card {

namespace {
constexpr std::string_view kOldSource = "corvessa";
constexpr std::string_view kOldScheme = "corvessa://";
constexpr std::string_view kScheme = "tavrel://";
constexpr std::array<std::string_view, 9> kKindWords = {"reply", "execute", "review",  "improve", "share",
                                                        "ship",  "research", "close", "keep"};
}  // namespace

std::string_view as_str(OptionKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

bool option_number_fits(double number) {
  return std::isfinite(number) && std::abs(number) <= static_cast<double>(std::numeric_limits<float>::max());
}

std::string upgrade_source(std::string source) {
  if (source == kOldSource) return std::string(kSourceTavrel);
  return source;
}

std::optional<std::string> upgrade_url(std::optional<std::string> url) {
  if (url && url->starts_with(kOldScheme)) return std::string(kScheme) + url->substr(kOldScheme.size());
  return url;
}

void upgrade(Card& card) {
  card.source = upgrade_source(std::move(card.source));
  card.url = upgrade_url(std::move(card.url));
}

}  // namespace tavrel::domain::card
