#pragma once
// How a notice (the line a close adds, "⚠️ …" or "🛑 …") joins the answer text before it.
#include <string>
#include <string_view>

namespace tavrel::domain {

// The blank line that parts a notice from the answer text before it.
inline constexpr std::string_view kNoticeBreak = "\n\n";

// What closing an answer adds after its text for `notice`: nothing for an empty notice, the notice alone when no
// text precedes it (`after_text` false), else the break and the notice.
std::string notice_addition(bool after_text, std::string_view notice);

}  // namespace tavrel::domain
