#include "adapters/cards_collect/probe.hpp"

#include <charconv>

#include "adapters/cards_collect/text.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::cards_collect {

std::vector<std::string> title_fetch_args(std::string_view url) {
  return {"--silent", "--location", "--max-redirs", "5",       "--max-time", "3",
          "-A",       "tavrel-cards", "--include",  "--range", "0-65535",    std::string(url)};
}

std::optional<std::string> title_of_output(std::string_view output) {
  const auto split = header_block(text::to_valid_utf8(output));
  const auto type = header_value(split.headers, "content-type");
  if (!type || type->find("html") == std::string::npos) return std::nullopt;
  const std::string head = take_chars(split.body, kTitleScanChars);
  std::string raw;
  if (!re2::RE2::PartialMatch(head, *patterns().title_tag, &raw)) return std::nullopt;
  std::string title = replace_all(decode_entities(raw), *patterns().ws_title, " ");
  title = std::string(text::trim(title));
  if (title.empty()) return std::nullopt;
  return take_chars(title, kTitleChars);
}

boost::asio::awaitable<std::optional<std::string>> fetch_title(TitleCache& cache, const Tools& tools,
                                                               std::string url) {
  {
    auto guard = co_await cache.lock.lock();
    if (auto it = cache.titles.find(url); it != cache.titles.end()) co_return it->second;
  }
  std::optional<std::string> title;
  async::Command cmd{"curl", title_fetch_args(url), {}, {}};
  async::RunOptions options;
  options.stdout_limit = kTitleFetchBytes;
  options.stop_past_stdout_limit = true;
  auto out = co_await tools.run(std::move(cmd), std::move(options));
  if (out) title = title_of_output(out->out);
  auto guard = co_await cache.lock.lock();
  cache.titles[url] = title;
  co_return title;
}

namespace {

std::optional<char32_t> code_point(std::string_view digits, int base) {
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(n);
}

std::optional<std::string> entity_text(std::string_view ref) {
  std::optional<char32_t> c;
  if (ref.starts_with("#x")) c = code_point(ref.substr(2), 16);
  else if (ref.starts_with("#")) c = code_point(ref.substr(1), 10);
  else if (ref == "lt") c = U'<';
  else if (ref == "gt") c = U'>';
  else if (ref == "amp") c = U'&';
  else if (ref == "quot") c = U'"';
  else if (ref == "apos") c = U'\'';
  else if (ref == "nbsp") c = U'\u00A0';
  else if (ref == "middot") c = U'\u00B7';
  if (!c) return std::nullopt;
  std::string out;
  text::append_utf8(out, *c);
  return out;
}

}  // namespace

std::string decode_entities(std::string_view text) {
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  std::size_t pos = 0;
  re2::StringPiece m[2];
  while (pos <= text.size() &&
         patterns().entity->Match(in, pos, text.size(), re2::RE2::UNANCHORED, m, 2)) {
    const std::size_t at = static_cast<std::size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, at - pos));
    if (auto rep = entity_text(std::string_view(m[1].data(), m[1].size()))) out += *rep;
    else out.append(m[0].data(), m[0].size());
    pos = at + m[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::optional<std::string> label_near_link(std::string_view text, std::string_view url) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(url) == std::string_view::npos) continue;
    if (i == 0) return std::nullopt;
    if (lines[i - 1].find("http") != std::string_view::npos) return std::nullopt;
    std::string label = clean_label(lines[i - 1]);
    const std::size_t n = char_count(label);
    if (n < 2 || n > 40 || label.ends_with(".") || label.ends_with("다")) return std::nullopt;
    return label;
  }
  return std::nullopt;
}

std::optional<std::string_view> file_kind_word(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"md", "문서"},   {"html", "문서"}, {"doc", "Word"},  {"docx", "Word"}, {"hwp", "한글"},
      {"hwpx", "한글"}, {"pdf", "PDF"},   {"png", "이미지"}, {"jpg", "이미지"}, {"gif", "이미지"},
      {"jpeg", "이미지"}, {"webp", "이미지"}, {"mp4", "영상"}, {"mov", "영상"},  {"webm", "영상"},
      {"xlsx", "엑셀"}, {"pptx", "발표"}, {"csv", "표"},     {"json", "데이터"}, {"zip", "압축"},
      {"apk", "APK"},
  };
  for (auto& [e, w] : kWords) {
    if (e == ext) return w;
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return text::to_valid_utf8(bytes);
}

}  // namespace tavrel::adapters::cards_collect
