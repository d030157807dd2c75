#pragma once
// One link of an answer as a card artifact: its kind and a short readable title, found in the answer text, the
// page title, the link itself or the file name a download would get.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/cards_collect/probe.hpp"
#include "adapters/cards_collect/tools.hpp"
#include "support/core/json/json.hpp"

namespace tavrel::adapters::cards_collect {

inline constexpr std::size_t kArtifactTitleChars = 44;
inline constexpr std::size_t kNameFallbackChars = 30;

std::string link_kind(std::string_view link);
// The title made from the link alone (last segment, or "#n · owner/repo" for a pull request).
std::string title_from_link(std::string_view link, std::string_view kind);
// The file name in a content-disposition value, decoded and without its extension.
std::optional<std::string> disposition_name(std::string_view value);
// The usefulness of a title: dropped, only a last resort, or useful.
enum class TitleUse { dropped, last_resort, useful };
TitleUse title_use(std::string_view title);
// The type word in front and the host appended where they help, cut to 44 characters.
std::string final_title(std::string title, std::string_view type_word, std::string_view link);

std::vector<std::string> head_probe_args(std::string_view link);
// The most of curl's output a head probe keeps (its head blocks); a server that sends more is cut off there.
inline constexpr std::size_t kHeadProbeBytes = 131'072;
boost::asio::awaitable<std::optional<std::string>> download_name(const Tools& tools, std::string link);
boost::asio::awaitable<json::Value> link_artifact(std::string link, std::string answer, std::string display_name,
                                                  TitleCache& titles, const Tools& tools);

}  // namespace tavrel::adapters::cards_collect
