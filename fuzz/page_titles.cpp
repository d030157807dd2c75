// What the hub reads of fetched pages for their titles: the page's HTML title (open-graph title, else the title
// element), a raw title cleaned, a link's oEmbed address and the oEmbed answer's title; and for the titles of a
// card's links, curl's output for a page (its head blocks and body), a download's file name and the label
// beside a link in the answer. The first byte picks the reader, the rest is the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/cards_collect/artifacts.hpp"
#include "adapters/cards_collect/probe.hpp"
#include "adapters/cards_collect/text.hpp"
#include "domain/links/link.hpp"
#include "quiet_log.hpp"
#include "support/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::adapters;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto title = domain::link::html_title(text); title && text::char_count(*title) > domain::link::title_limit)
        __builtin_trap();
      break;
    case 1:
      // A cleaned title is never empty and never longer than the limit.
      if (auto clean = domain::link::clean_title(text);
          clean && (clean->empty() || text::char_count(*clean) > domain::link::title_limit))
        __builtin_trap();
      break;
    case 2:
      (void)domain::link::host_of(text);
      (void)domain::link::oembed_url(text);
      (void)domain::link::oembed_title(text);
      break;
    case 3: {
      (void)cards_collect::title_of_output(text);
      const auto split = cards_collect::header_block(text);
      if (auto value = cards_collect::header_value(split.headers, "content-disposition")) {
        (void)cards_collect::disposition_name(*value);
      }
      (void)cards_collect::disposition_name(text);
      break;
    }
    default: {
      // The text as an answer: each of its links with the label beside it and the title made from it.
      for (const auto& link : cards_collect::links_of(text)) {
        auto title = cards_collect::label_near_link(text, link).value_or(cards_collect::title_from_link(
            link, cards_collect::link_kind(link)));
        (void)cards_collect::title_use(title);
        (void)cards_collect::final_title(std::move(title), "문서", link);
      }
      break;
    }
  }
  return 0;
}
