#pragma once
// Rules the stores borrow from the domain and from the JSON layer, gathered in one seam.
//
// NOTE: these are local stand-ins. When the domain's display and find rules and the JSON layer are
// in place, each function here becomes a one-line call to its counterpart (named beside it) or is
// removed and its callers call the counterpart directly.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/display.hpp"

namespace tavrel::adapters::rules {

// The built-in channel names, in the order the one-time channel back-fill applies them.
// Counterpart: the built-in list behind display::known_channels.
inline constexpr std::array<std::string_view, 5> builtin_channels = {"개발", "마케팅", "자유게시판", "공모전",
                                                                     "노을바다"};

// Counterpart: display::is_known_channel (stand-in: the built-in names only).
bool is_known_channel(std::string_view name);

// The channel named by a leading "[name]" tag of a title, when it is a known channel.
// Counterpart: display::channel_of_title.
std::optional<std::string> channel_of_title(std::string_view title);

// The marks after an update. Counterpart: display::apply_update.
domain::Display apply_update(const domain::DisplayUpdate& update, const domain::Display& current);

// A short text around the first match of the term. Counterpart: find::snippet.
std::string snippet(std::string_view text, std::string_view term);

// An attachment id list as its stored text: a compact JSON array of strings ("[]" when empty).
// Counterpart: the JSON layer's compact writer.
std::string encode_id_list(const std::vector<std::string>& ids);

// The stored text back as a list; a text that is not a JSON array of strings gives an empty list.
// Counterpart: the JSON layer's reader.
std::vector<std::string> decode_id_list(std::string_view text);

}  // namespace tavrel::adapters::rules
