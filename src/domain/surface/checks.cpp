#include "domain/surface/checks.hpp"

#include "support/core/text.hpp"

namespace tavrel::domain::surface {
namespace {

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (text::is_white_space(text::next_char(s, i))) return true;
  }
  return false;
}

bool has_target(const domain::Target& t) { return t.selector || t.text || (t.x && t.y); }

constexpr std::string_view kNoTarget = "겨눌 곳이 없습니다 — 선택자·글·좌표 중 하나를 주세요";

}  // namespace

Result<std::string> check_open_url(std::string_view url) {
  std::string_view addr = text::trim(url);
  if (addr.empty()) return fail(Error::invalid("주소가 비었습니다"));
  if (has_white_space(addr)) return fail(Error::invalid("주소에 빈칸이 있습니다: " + std::string(addr)));
  const std::string only_web = "http·https 주소만 엽니다: " + std::string(addr);
  if (auto sep = addr.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = addr.substr(0, sep);
    if (!text::iequals_ascii(scheme, "http") && !text::iequals_ascii(scheme, "https")) {
      return fail(Error::invalid(only_web));
    }
    std::string_view rest = addr.substr(sep + 3);
    if (rest.empty()) return fail(Error::invalid("주소가 비었습니다: " + std::string(addr)));
    return text::to_ascii_lower(scheme) + "://" + std::string(rest);
  }
  std::string lower = text::to_ascii_lower(addr);
  for (std::string_view bad : {"javascript:", "file:", "data:"}) {
    if (lower.starts_with(bad)) return fail(Error::invalid(only_web));
  }
  std::string_view host = std::string_view(lower).substr(0, lower.find_first_of("/?#"));
  bool local = host.starts_with("localhost") || host.starts_with("127.") || host.starts_with("0.0.0.0");
  return std::string(local ? "http://" : "https://") + std::string(addr);
}

Result<domain::SurfaceQuery> check_surface_target(domain::SurfaceQuery query) {
  auto* act = std::get_if<domain::surface_query::BrowserAct>(&query);
  if (!act) return query;  // a question ("status", "text", "shot") always passes
  namespace ba = domain::browser_act;
  if (auto* c = std::get_if<ba::Click>(&act->act); c && !has_target(c->target)) {
    return fail(Error::invalid(std::string(kNoTarget)));
  }
  if (auto* h = std::get_if<ba::Hover>(&act->act); h && !has_target(h->target)) {
    return fail(Error::invalid(std::string(kNoTarget)));
  }
  if (auto* k = std::get_if<ba::Key>(&act->act); k && text::trim(k->key).empty()) {
    return fail(Error::invalid("키가 비었습니다"));
  }
  if (auto* w = std::get_if<ba::Wait>(&act->act); w && w->ms && *w->ms > kMaxSurfaceWaitMs) {
    return fail(Error::invalid("기다림은 12000ms 까지입니다"));
  }
  if (auto* t = std::get_if<ba::TabNew>(&act->act); t && t->url) {
    auto url = check_open_url(*t->url);
    if (!url) return fail(url.error());
    t->url = std::move(*url);
  }
  return query;
}

}  // namespace tavrel::domain::surface
