#pragma once
// The refusal texts the fleet services share.
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/fleet/select.hpp"

namespace tavrel::app::fleet {

// 500: the fleet state (or, for an enrolment, the device key) was not written.
inline constexpr std::string_view kNotSaved = "상태를 적지 못했습니다(다시 하세요)";
inline constexpr std::string_view kKeyNotSaved = "기기 열쇠를 적지 못했습니다(다시 하세요)";

// 404: a node name the administration does not know.
std::string no_such_node_text(std::string_view node);

// 404: a node name the hub has not seen since it started.
std::string unknown_node_text(std::string_view node);

// 423: the node is held by another session's claim until `holder.until_ms`; `wait_hint` says how to wait (or take
// it over), in brackets at the end.
std::string held_text(std::string_view node, const domain::fleet::Claim& holder, std::int64_t now_ms,
                      std::string_view wait_hint);

}  // namespace tavrel::app::fleet
