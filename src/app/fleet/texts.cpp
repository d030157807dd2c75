#include "app/fleet/texts.hpp"

#include <fmt/format.h>

#include "support/core/text.hpp"

namespace tavrel::app::fleet {

std::string no_such_node_text(std::string_view node) { return fmt::format("{}: 그런 노드가 없습니다", node); }

std::string unknown_node_text(std::string_view node) {
  return fmt::format("{}: 이런 노드는 없습니다(본 적 없는 이름)", node);
}

std::string held_text(std::string_view node, const domain::fleet::Claim& holder, std::int64_t now_ms,
                      std::string_view wait_hint) {
  const std::int64_t left = holder.until_ms - now_ms;
  return fmt::format("{}: 다른 세션({} · {})이 점유 중입니다 — {}초 뒤 풀림({})", node,
                     text::take_chars(holder.session, 8), holder.who, left > 0 ? left / 1000 : 0, wait_hint);
}

}  // namespace tavrel::app::fleet
