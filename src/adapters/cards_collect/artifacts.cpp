#include "adapters/cards_collect/artifacts.hpp"

#include "adapters/cards_collect/text.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::cards_collect {

std::string link_kind(std::string_view link) {
  const auto& p = patterns();
  if (contains(link, *p.image_ext)) return "image";
  if (contains(link, *p.pr_link)) return "pr";
  if (contains(link, *p.video_ext)) return "video";
  if (contains(link, *p.doc_ext)) return "doc";
  return "link";
}

namespace {

std::string extension_of(std::string_view link) {
  std::string ext;
  if (!re2::RE2::PartialMatch(re2::StringPiece(link.data(), link.size()), *patterns().link_ext, &ext)) return {};
  return text::to_ascii_lower(ext);
}

std::string spaced(std::string s) {
  for (char& c : s) {
    if (c == '-' || c == '_') c = ' ';
  }
  return s;
}

std::string_view type_word_of(std::string_view ext, std::string_view kind) {
  if (auto w = file_kind_word(ext)) return *w;
  if (kind == "image") return "이미지";
  if (kind == "video") return "영상";
  if (kind == "pr") return "PR";
  return "링크";
}

}  // namespace

std::string title_from_link(std::string_view link, std::string_view kind) {
  if (kind != "pr") return spaced(replace_first(last_segment(link), *patterns().seg_ext));
  std::string_view trimmed = link;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string number = last_segment(trimmed);
  const std::string marker = std::string(kCodeHost) + "/";
  std::string repo;
  if (const std::size_t at = link.find(marker); at != std::string_view::npos) {
    std::string_view rest = link.substr(at + marker.size());
    rest = rest.substr(0, rest.find(marker));
    repo = std::string(rest.substr(0, rest.find("/pull")));
  }
  return "#" + number + " · " + repo;
}

std::optional<std::string> disposition_name(std::string_view value) {
  std::string name;
  const re2::StringPiece in(value.data(), value.size());
  if (!re2::RE2::PartialMatch(in, *patterns().filename_star, &name) &&
      !re2::RE2::PartialMatch(in, *patterns().filename_quoted, &name)) {
    return std::nullopt;
  }
  return spaced(replace_first(percent_decode(name), *patterns().file_ext));
}

TitleUse title_use(std::string_view title) {
  const std::string bare = text::to_lower(text::trim(replace_all(title, *patterns().parens)));
  static constexpr std::string_view kUseless[] = {"링크", "pdf",  "hwp",  "html", "word",
                                                  "docx", "파일", "문서", "갱신 링크", "link"};
  if (bare.empty()) return TitleUse::dropped;
  for (auto w : kUseless) {
    if (bare == w) return TitleUse::dropped;
  }
  if (contains(title, *patterns().bare_token)) return TitleUse::last_resort;
  return TitleUse::useful;
}

std::string final_title(std::string title, std::string_view type_word, std::string_view link) {
  if (type_word == "링크" && title.find('.') == std::string::npos) title += " · " + url_host(link);
  title = std::string(text::trim(replace_first(title, *patterns().trailing_type)));
  if (text::to_lower(title).find(text::to_lower(type_word)) == std::string::npos) {
    title = std::string(type_word) + " · " + title;
  }
  return take_chars(title, kArtifactTitleChars);
}

std::vector<std::string> head_probe_args(std::string_view link) {
  return {"--silent", "--location", "--head", "--max-time", "3", "-A", "tavrel-cards", std::string(link)};
}

boost::asio::awaitable<std::optional<std::string>> download_name(const Tools& tools, std::string link) {
  async::Command cmd{"curl", head_probe_args(link), {}, {}};
  async::RunOptions options;
  options.stdout_limit = kHeadProbeBytes;
  options.stop_past_stdout_limit = true;
  auto out = co_await tools.run(std::move(cmd), std::move(options));
  if (!out) co_return std::nullopt;
  const auto split = header_block(text::to_valid_utf8(out->out));
  const auto value = header_value(split.headers, "content-disposition");
  if (!value) co_return std::nullopt;
  co_return disposition_name(*value);
}

boost::asio::awaitable<json::Value> link_artifact(std::string link, std::string answer, std::string display_name,
                                                  TitleCache& titles, const Tools& tools) {
  link = strip_link_tail(link);
  const std::string kind = link_kind(link);
  const std::string ext = extension_of(link);
  const std::string_view type_word = type_word_of(ext, kind);
  const bool web_page = ext.empty() || ext == "htm" || ext == "html";

  std::string title;
  if (auto label = label_near_link(answer, link)) title = std::move(*label);
  if (title.empty() && web_page) {
    if (auto t = co_await fetch_title(titles, tools, link)) title = std::move(*t);
  }
  if (title.empty()) {
    title = title_from_link(link, kind);
    if (title.empty()) title = url_host(link);
  }

  std::optional<std::string> last_resort;
  const TitleUse use = title_use(title);
  if (use != TitleUse::useful) {
    if (use == TitleUse::last_resort) last_resort = title;
    title.clear();
    if (web_page) {
      if (auto t = co_await fetch_title(titles, tools, link)) title = std::move(*t);
    }
    if (title.empty()) {
      if (auto name = co_await download_name(tools, link)) title = std::move(*name);
    }
    if (title.empty()) {
      if (last_resort) title = *last_resort;
      else if (!display_name.empty()) title = take_chars(display_name, kNameFallbackChars);
      else title = url_host(link);
    }
  }
  co_return json::Value::object(
      {{"kind", kind}, {"url", link}, {"title", final_title(std::move(title), type_word, link)}});
}

}  // namespace tavrel::adapters::cards_collect
