#include "domain/cards/classify.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "support/core/text.hpp"

namespace tavrel::domain::card {

namespace {

constexpr std::array<std::string_view, 8> kContestWords = {"공모전",  "경진대회",  "해커톤",   "공모",
                                                           "contest", "hackathon", "지원사업", "출품"};
constexpr std::array<std::string_view, 3> kCodeHosts = {"github", "tavrel", "gitlab"};

CardOption standard(std::string_view label, std::string_view why, OptionKind kind, bool external = false,
                    std::string_view action = {}) {
  CardOption o{std::string(label), kind, std::string(why), external, std::nullopt, std::nullopt, std::nullopt};
  if (!action.empty()) o.action = std::string(action);
  return o;
}

bool has_kind(const Card& c, OptionKind kind) {
  return std::any_of(c.options.begin(), c.options.end(), [&](const CardOption& o) { return o.kind == kind; });
}

void mark_replies_external(Card& c) {
  for (CardOption& o : c.options) {
    if (o.kind == OptionKind::reply) o.external = true;
  }
}

}  // namespace

void complete_options(Card& c) {
  if (!c.artifacts.empty()) c.needs_review = true;
  if (c.options_by == "kg" || c.options_by == "model") {
    mark_replies_external(c);
    return;
  }
  if (c.options.empty()) {
    c.options.push_back(standard("가장 알맞게 처리", "수집기가 선택지를 못 정해 기본 처리로 둔다", OptionKind::execute));
  }
  if (c.needs_review) {
    if (!has_kind(c, OptionKind::review)) {
      c.options.push_back(standard("산출물 검토 — 누락·오류 판정", "링크·이미지를 열어 보고 판정만 한다", OptionKind::review));
    }
    if (!has_kind(c, OptionKind::improve)) {
      c.options.push_back(standard("고도화 — 개선점 모두 반영 후 전후 검증",
                                   "개선 요청 때 가장 자주 쓰는 방식(반영 → 검증 → 반복)", OptionKind::improve));
    }
    if (!has_kind(c, OptionKind::share)) {
      c.options.push_back(standard("개선 플랜 세워 링크로 정리", "\"개선 플랜 링크에 정리\" 는 자주 쓰는 요청이다",
                                   OptionKind::share));
    }
    const bool code_host = std::find(kCodeHosts.begin(), kCodeHosts.end(), c.source) != kCodeHosts.end();
    if (code_host && !has_kind(c, OptionKind::ship)) {
      c.options.push_back(standard("검증 통과하면 커밋·푸시", "개선 뒤 \"커밋푸시 ㄱ\" 로 이어지는 일이 잦다",
                                   OptionKind::ship, true));
    }
  }
  if (is_contest(c) && std::none_of(c.options.begin(), c.options.end(), [](const CardOption& o) {
        return o.label.find("제출") != std::string::npos;
      })) {
    c.options.push_back(standard(
        "검증 통과하면 제출", "공모전은 검증 → 제출까지가 한 일이다", OptionKind::ship, true,
        "요강·제출 양식 기준으로 산출물을 전수 검증하고(누락·분량·형식·마감), 모두 통과하면 제출 직전 화면·첨부 목록을 "
        "보여 주고 제출해라. 하나라도 어긋나면 고친 뒤 다시 검증하고, 못 고치면 제출하지 말고 막힌 점만 보고해라."));
  }
  mark_replies_external(c);
}

bool is_contest(const Card& c) {
  std::string tags;
  for (std::size_t i = 0; i < c.tags.size(); ++i) {
    if (i > 0) tags += ' ';
    tags += c.tags[i];
  }
  const std::string text = text::to_lower(c.title + " " + tags + " " + c.context.ask + " " + c.body);
  return std::any_of(kContestWords.begin(), kContestWords.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace tavrel::domain::card
