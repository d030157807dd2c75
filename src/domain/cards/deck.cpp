#include "domain/cards/deck.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "domain/cards/rules.hpp"
#include "support/core/crypto.hpp"
#include "support/core/text.hpp"

namespace tavrel::domain::card {

namespace {

constexpr std::array<std::string_view, 5> kSwipeWords = {"right", "left", "up", "down", "instruct"};

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool is_open(CardStatus s) { return s == CardStatus::pending || s == CardStatus::snoozed; }

std::optional<std::string> clean_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  std::string_view t = text::trim(*note);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string_view method_line(const CardOption& o) {
  switch (o.kind) {
    case OptionKind::reply:
      return o.external ? "방식: 답장 초안을 먼저 갈래에 보이고, 원본 스레드에 보낸 뒤 보낸 링크를 남겨라." : "";
    case OptionKind::review:
      return "방식: 산출물을 모두 열어 보고(링크·이미지 확인) 누락·오류·개선점을 목록으로 판정해라. 고치지는 말고 판정만.";
    case OptionKind::improve:
      return "방식: 지금 상태를 먼저 측정하고, 개선점을 모두 반영한 뒤 같은 방법으로 전후를 비교·검증해라. 기준을 못 "
             "넘으면 다시 고쳐 반복하고, 결과(무엇을 바꿨나·전후 수치·남은 위험)를 html 로 정리해 링크로 줘라.";
    case OptionKind::share: return "방식: 결과를 보기 좋은 html 한 장으로 정리해 html-share 로 발행하고 링크를 줘라.";
    case OptionKind::ship:
      return "방식: 로컬 검증(테스트·빌드)을 통과한 뒤에만 커밋·푸시·배포해라. 실패하면 멈추고 원인을 보고해라.";
    default: return "";
  }
}

constexpr std::string_view kStopAndAsk = "결제·삭제·계정 변경은 하지 말고 멈춰서 물어라.";

}  // namespace

std::vector<Card> visible_cards(const std::vector<Card>& cards, std::int64_t now_ms) {
  std::vector<Card> out;
  for (const Card& c : cards) {
    const bool shown = c.status == CardStatus::pending ||
                       (c.status == CardStatus::snoozed && (!c.snooze_until_ms || *c.snooze_until_ms <= now_ms));
    if (shown && !overdue_kg(c, now_ms)) out.push_back(c);
  }
  static constexpr auto kNoDue = std::numeric_limits<std::int64_t>::max();
  std::stable_sort(out.begin(), out.end(), [](const Card& l, const Card& r) {
    const bool lt = l.source == kSourceTavrel;
    const bool rt = r.source == kSourceTavrel;
    if (lt != rt) return lt;
    if (l.priority != r.priority) return l.priority > r.priority;
    const auto ld = l.due_ms.value_or(kNoDue);
    const auto rd = r.due_ms.value_or(kNoDue);
    if (ld != rd) return ld < rd;
    return l.created_at_ms < r.created_at_ms;
  });
  return out;
}

std::string upsert_card(std::vector<Card>& deck, Card card, std::int64_t now_ms,
                        const std::function<std::string()>& new_id) {
  auto old = std::find_if(deck.begin(), deck.end(), [&](const Card& c) {
    return c.source == card.source && c.source_ref == card.source_ref;
  });
  if (old != deck.end()) {
    card.id = old->id;
    if (card.snooze_until_ms && *card.snooze_until_ms > now_ms && is_open(old->status)) {
      card.status = CardStatus::snoozed;
      card.snooze_until_ms = std::max(old->snooze_until_ms.value_or(0), *card.snooze_until_ms);
    } else {
      card.status = old->status;
      card.snooze_until_ms = old->snooze_until_ms;
    }
    card.thread_id = old->thread_id;
    card.decided = old->decided;
    card.chosen_kind = old->chosen_kind;
    card.created_at_ms = old->created_at_ms;
    card.updated_at_ms = now_ms;
    *old = std::move(card);
    return old->id;
  }
  if (!card.group.empty()) {
    for (Card& c : deck) {
      if (c.source == card.source && c.group == card.group && is_open(c.status)) {
        c.status = CardStatus::dismissed;
        c.updated_at_ms = now_ms;
      }
    }
  }
  if (card.id.empty()) card.id = new_id();
  if (card.snooze_until_ms && *card.snooze_until_ms > now_ms) {
    card.status = CardStatus::snoozed;
  } else {
    card.status = CardStatus::pending;
    card.snooze_until_ms.reset();
  }
  card.thread_id.reset();
  card.decided.reset();
  card.chosen_kind.reset();
  card.created_at_ms = now_ms;
  card.updated_at_ms = now_ms;
  deck.push_back(std::move(card));
  return deck.back().id;
}

void prune_closed(std::vector<Card>& deck, std::int64_t now_ms) {
  std::erase_if(deck, [&](const Card& c) {
    return (c.status == CardStatus::done || c.status == CardStatus::dismissed) &&
           now_ms - c.updated_at_ms >= kPruneAfterMs;
  });
}

Card* find_card(std::vector<Card>& deck, std::string_view id) {
  auto it = std::find_if(deck.begin(), deck.end(), [&](const Card& c) { return c.id == id; });
  return it == deck.end() ? nullptr : &*it;
}

std::optional<std::string> clashing_id(const std::vector<Card>& deck, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (id == kBundleId) return id;
    if (std::count_if(deck.begin(), deck.end(), [&](const Card& c) { return c.id == id; }) > 1) return id;
  }
  return std::nullopt;
}

std::optional<std::size_t> option_by_label(const Card& shown, std::string_view label) {
  for (std::size_t i = 0; i < shown.options.size(); ++i) {
    if (shown.options[i].label == label) return i;
  }
  return std::nullopt;
}

std::string option_text(const CardOption& o) {
  std::string out = o.action ? *o.action : o.label;
  if (std::string_view method = method_line(o); !method.empty()) {
    out += '\n';
    out += method;
  }
  return out;
}

std::string work_text(const Card& c, const WorkTask& task, const std::optional<std::string>& note) {
  std::string out = "[업무 카드 · " + c.source + "] " + c.title + "\n";
  if (!c.place.empty() || !c.sender.empty()) out += "위치: " + c.place + " · 보낸 이: " + c.sender + "\n";
  if (c.url) out += "원본: " + *c.url + "\n";
  if (!c.body.empty()) out += "\n원문:\n" + c.body + "\n";
  if (!c.context.situation.empty()) out += "상황: " + c.context.situation + "\n";
  if (!c.context.ask.empty()) out += "요구: " + c.context.ask + "\n";
  for (std::size_t i = 0; i < c.context.next_steps.size(); ++i) {
    out += "조치 " + std::to_string(i + 1) + ": " + c.context.next_steps[i] + "\n";
  }
  for (const std::string& r : c.context.related) out += "관련: " + r + "\n";
  for (const Artifact& a : c.artifacts) out += "산출물(" + a.kind + "): " + a.title + " " + a.url + "\n";
  out += "\n";
  bool with_note = true;
  if (std::holds_alternative<Investigate>(task)) {
    out += "할 일: 위 건을 조사해 상황·선택지·추천을 짧게 보고해라. 슬랙·메일 발송, 일정 등록, 파일 변경 같은 바깥으로 "
           "나가는 행동은 하지 마라.";
  } else if (const auto* carry = std::get_if<CarryOut>(&task)) {
    if (carry->option_text) {
      out += "할 일: 다음을 실행해라 — " + *carry->option_text +
             "\n답장·발송은 해당 스킬(slack·gmail·gcal)로 원본 스레드에 한다. " + std::string(kStopAndAsk) +
             " 끝나면 무엇을 했는지 한 줄로 보고해라.";
    } else {
      out += "할 일: 이 건에 가장 알맞은 처리를 해라(답장이 필요하면 원본 스레드에). " + std::string(kStopAndAsk) +
             " 끝나면 무엇을 했는지 한 줄로 보고해라.";
    }
  } else {
    out += "할 일(사용자 지시): " + std::get<Instruct>(task).instruction + "\n" + std::string(kStopAndAsk);
    with_note = false;
  }
  if (auto n = clean_note(note); n && with_note) out += "\n덧붙임: " + *n;
  return out;
}

Result<SwipeOutcome> swipe_outcome(const Card& shown, const SwipeRequest& s, std::int64_t now_ms) {
  SwipeOutcome out;
  switch (s.dir) {
    case Swipe::left: out.status = CardStatus::dismissed; return out;
    case Swipe::down: {
      const std::int64_t until = s.until_ms.value_or(now_ms + kDefaultSnoozeMs);
      if (until <= now_ms) return fail(Error::invalid(std::string(kPastSnooze)));
      out.status = CardStatus::snoozed;
      out.snooze_until_ms = until;
      return out;
    }
    case Swipe::up:
      out.status = CardStatus::running;
      out.work_text = work_text(shown, Investigate{}, s.note);
      return out;
    case Swipe::instruct: {
      auto instruction = clean_note(s.note);
      if (!instruction) return fail(Error::invalid(std::string(kEmptyInstruction)));
      out.status = CardStatus::running;
      out.work_text = work_text(shown, Instruct{std::move(*instruction)}, std::nullopt);
      return out;
    }
    case Swipe::right: break;
  }
  if (!s.option && shown.gate) return fail(Error::invalid(std::string(kGated)));
  const std::uint64_t at = s.option.value_or(0);
  CarryOut task;
  if (at < shown.options.size()) {
    task.option_text = option_text(shown.options[at]);
  } else if (!shown.options.empty()) {
    return fail(Error::invalid("선택지 " + std::to_string(at) + " 가 없어요"));
  }
  out.status = CardStatus::running;
  out.work_text = work_text(shown, task, s.note);
  return out;
}

std::optional<std::string> kg_verb(const Card& shown, Swipe dir, std::optional<std::uint64_t> option) {
  if (shown.source != kSourceKg) return std::nullopt;
  if (dir == Swipe::left) return std::string("skip");
  if (dir != Swipe::right) return std::nullopt;
  const std::uint64_t at = option.value_or(0);
  if (at >= shown.options.size()) return std::nullopt;
  const auto& action = shown.options[at].action;
  if (!action || !action->starts_with(kKgActionPrefix)) return std::nullopt;
  return action->substr(kKgActionPrefix.size());
}

SwipeOutcome kg_outcome(Swipe dir, std::optional<std::int64_t> until_ms) {
  if (until_ms) return {CardStatus::snoozed, until_ms, std::nullopt};
  return {dir == Swipe::left ? CardStatus::dismissed : CardStatus::done, std::nullopt, std::nullopt};
}

std::string_view swipe_word(Swipe dir) { return kSwipeWords[static_cast<std::size_t>(dir)]; }

std::uint64_t deck_rev(const std::vector<Card>& cards, std::uint64_t running) {
  std::string bytes;
  put_le64(bytes, running);
  for (const Card& c : cards) {
    bytes += c.id;
    bytes += '\xFF';
    put_le64(bytes, static_cast<std::uint64_t>(c.updated_at_ms));
    bytes += c.title;
    bytes += '\xFF';
    bytes += static_cast<char>(static_cast<unsigned char>(c.status));
  }
  return crypto::siphash13(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), bytes);
}

}  // namespace tavrel::domain::card
