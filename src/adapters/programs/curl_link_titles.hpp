#pragma once
// Page titles of links, fetched with the `curl` program: the video site's oEmbed answer for its links, the
// page's HTML title otherwise. Titles found are remembered for the life of the process.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/ports/side_models.hpp"

namespace tavrel::adapters {

namespace curl_link_titles {

inline constexpr std::size_t max_links = 3;         // links looked at per call
inline constexpr std::size_t max_redirects = 5;
inline constexpr std::size_t max_body = 98'304;     // bytes of a response body, for curl and for the reader
inline constexpr std::size_t cache_limit = 511;     // more titles than this: the cache is emptied

// A response body by URL; none when it could not be fetched.
using BodyFetcher = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string url)>;

// The arguments of one fetch; "--" keeps a URL that starts with a dash from being read as an option.
std::vector<std::string> curl_args(std::uint64_t time_limit_s, std::string_view url);
// Fetches one URL with curl: its body (first 98304 bytes, invalid UTF-8 replaced) when curl exits with 0.
boost::asio::awaitable<std::optional<std::string>> fetch_body(std::uint64_t time_limit_s, std::string url);
// The title of one link: the oEmbed title of a video link, else the page's HTML title.
boost::asio::awaitable<std::optional<std::string>> title_of(BodyFetcher fetch, std::string link);

}  // namespace curl_link_titles

class CurlLinkTitles final : public app::LinkTitles {
 public:
  // `time_limit_s` bounds each curl transfer. Tests may fetch through something other than curl.
  explicit CurlLinkTitles(std::uint64_t time_limit_s, curl_link_titles::BodyFetcher fetch = {});

  boost::asio::awaitable<std::map<std::string, std::string>> titles(std::vector<std::string> links) override;  // LinkTitles

  // Titles held in the cache now.
  std::size_t cached() const;

 private:
  // Hashing with a seed drawn at start, so that crafted links cannot pile up in one bucket.
  struct SeededHash {
    std::size_t seed;
    std::size_t operator()(const std::string& s) const;
  };

  const std::uint64_t time_limit_s_;
  const curl_link_titles::BodyFetcher fetch_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string, SeededHash> cache_;
};

}  // namespace tavrel::adapters
