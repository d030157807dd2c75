#pragma once
// Rules for the titles of linked pages: the host of a link, links to the video site and the address of its
// oEmbed endpoint, the page title found in fetched HTML, character references and the cleaning of a raw title.
// Pure text rules: no input or output.
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::domain::link {

// The video site: its main host (and every subdomain of it), its short-link host and its no-cookie embed host.
inline constexpr std::string_view video_host = "youtube.com";
inline constexpr std::string_view video_short_host = "youtu.be";
inline constexpr std::string_view video_embed_host = "www.youtube-nocookie.com";
inline constexpr std::string_view video_oembed_endpoint = "https://www.youtube.com/oembed";
// The site's name as its page titles write it.
inline constexpr std::string_view video_site_name = "YouTube";
// Characters of a cleaned title.
inline constexpr std::size_t title_limit = 60;

// The lower-case host of an http or https URL; none for any other text.
std::optional<std::string> host_of(std::string_view url);
// True when the link's host is one of the video site's.
bool is_video_link(std::string_view url);
// The oEmbed request URL for a video link (the link percent-encoded byte by byte); none for other links.
std::optional<std::string> oembed_url(std::string_view link);
// The cleaned title of an oEmbed answer: its top-level `title` text; none when the answer is no JSON object or its
// title cleans to nothing.
std::optional<std::string> oembed_title(std::string_view answer);
// The cleaned title of an HTML page: its open-graph title, else its title element; none when neither cleans
// to a title.
std::optional<std::string> html_title(std::string_view page);
// The text with HTML character references replaced, in one pass.
std::string decode_entities(std::string_view text);
// A raw title decoded, single-spaced, without a site suffix or edge dashes, cut to 60 characters; none when
// nothing usable (or only a site's name) remains.
std::optional<std::string> clean_title(std::string_view raw);

}  // namespace tavrel::domain::link
