#pragma once
// Readable names for the links of an answer: the page title fetched with curl (remembered for one collection
// run), a short label on the line before the link, the word for a file's kind, and percent-decoding.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/cards_collect/tools.hpp"
#include "support/async/async_mutex.hpp"

namespace tavrel::adapters::cards_collect {

inline constexpr std::size_t kTitleChars = 80;
inline constexpr std::size_t kTitleScanChars = 65'536;
// The most of curl's output a page fetch keeps: the head blocks (redirects included) and the first kTitleScanChars
// characters of the body at four bytes each. A server that ignores the byte range is cut off there.
inline constexpr std::size_t kTitleFetchBytes = 131'072 + 4 * kTitleScanChars;

// The page titles of one run by link, failures included (none), so a link is fetched once per run.
struct TitleCache {
  async::AsyncMutex lock;
  std::map<std::string, std::optional<std::string>, std::less<>> titles;
};

// curl's arguments for a page fetch (the link last).
std::vector<std::string> title_fetch_args(std::string_view url);
// The title of curl's output for a page, none when it is not HTML or has no title.
std::optional<std::string> title_of_output(std::string_view output);
boost::asio::awaitable<std::optional<std::string>> fetch_title(TitleCache& cache, const Tools& tools,
                                                               std::string url);

std::string decode_entities(std::string_view text);
std::optional<std::string> label_near_link(std::string_view text, std::string_view url);
std::optional<std::string_view> file_kind_word(std::string_view ext);
std::string percent_decode(std::string_view text);

}  // namespace tavrel::adapters::cards_collect
