#include "domain/surface.hpp"

#include <array>

namespace tavrel::domain {

std::string_view word(BrowserAsk a) {
  static constexpr std::array<std::string_view, 3> kWords = {"status", "text", "shot"};
  return kWords[static_cast<std::size_t>(a)];
}

std::string_view tag(const BrowserCommand& c) {
  static constexpr std::array<std::string_view, 5> kTags = {"open", "back", "forward", "reload", "close"};
  return kTags[c.value.index()];
}

std::string_view tag(const BrowserAct& a) {
  static constexpr std::array<std::string_view, 14> kTags = {"click",  "hover",    "type",    "key",     "scroll",
                                                             "select", "wait",     "query",   "elements", "eval",
                                                             "tabs",   "tab_new",  "tab_switch", "tab_close"};
  return kTags[a.value.index()];
}

std::string_view tag(const SurfaceQuery& q) { return q.value.index() == 0 ? "browser" : "browser_act"; }

}  // namespace tavrel::domain
