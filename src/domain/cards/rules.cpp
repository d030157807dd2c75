#include "domain/cards/rules.hpp"

#include <algorithm>

namespace tavrel::domain::card {

namespace {

bool is_stub(const Card& c) { return c.source == kSourceTavrel && c.source_ref.ends_with(kStubSuffix); }

Card stub_for(const ThreadBrief& t, std::int64_t now_ms, UuidV7Generator& ids) {
  Card c;
  c.id = ids.next();
  c.source = std::string(kSourceTavrel);
  c.source_ref = t.id + std::string(kStubSuffix);
  c.group = t.id;
  c.place = t.channel ? "타브렐 · " + *t.channel : "타브렐 갈래";
  c.sender = "Claude";
  c.title = t.title;
  c.body = t.preview;
  c.url = "tavrel://thread/" + t.id;
  c.tags.emplace_back(t.running ? "진행 중" : "정리");
  if (t.channel) c.tags.push_back(*t.channel);
  c.context.situation = "갈래 「" + t.title + "」";
  c.priority = kThreadCardPriority;
  c.created_at_ms = now_ms;
  c.updated_at_ms = now_ms;
  return c;
}

// The thread's card: the newest by creation, then by update, then the last in the deck.
Card* thread_card(std::vector<Card>& deck, const std::string& thread_id) {
  Card* best = nullptr;
  for (Card& c : deck) {
    if (c.source != kSourceTavrel || c.group != thread_id) continue;
    if (best == nullptr || c.created_at_ms > best->created_at_ms ||
        (c.created_at_ms == best->created_at_ms && c.updated_at_ms >= best->updated_at_ms)) {
      best = &c;
    }
  }
  return best;
}

bool should_reopen(const Card& c, const ThreadBrief& t, std::int64_t now_ms) {
  switch (c.status) {
    case CardStatus::pending:
    case CardStatus::snoozed: return false;
    case CardStatus::running: return !t.running && now_ms - c.updated_at_ms > kRunningGraceMs;
    case CardStatus::done:
    case CardStatus::dismissed: return true;
  }
  return false;
}

}  // namespace

bool thread_cards(std::vector<Card>& deck, std::span<const ThreadBrief> threads, std::int64_t now_ms,
                  UuidV7Generator& ids) {
  auto listed = [&](const std::string& id) {
    return std::any_of(threads.begin(), threads.end(), [&](const ThreadBrief& t) { return t.id == id; });
  };
  const std::size_t before = deck.size();
  std::erase_if(deck, [&](const Card& c) {
    return is_stub(c) && c.status == CardStatus::pending && !listed(c.group);
  });
  bool changed = deck.size() != before;
  for (const ThreadBrief& t : threads) {
    Card* c = thread_card(deck, t.id);
    if (c == nullptr) {
      deck.push_back(stub_for(t, now_ms, ids));
      changed = true;
    } else if (should_reopen(*c, t, now_ms)) {
      c->status = CardStatus::pending;
      c->snooze_until_ms.reset();
      c->updated_at_ms = now_ms;
      changed = true;
    }
  }
  return changed;
}

bool overdue_kg(const Card& c, std::int64_t now_ms) {
  return c.source == kSourceKg && c.due_ms && *c.due_ms < now_ms - kOverdueMs;
}

std::vector<const Card*> overdue_kg_cards(const std::vector<Card>& deck, std::int64_t now_ms) {
  std::vector<const Card*> out;
  for (const Card& c : deck) {
    if (!overdue_kg(c, now_ms)) continue;
    const bool open = c.status == CardStatus::pending ||
                      (c.status == CardStatus::snoozed && (!c.snooze_until_ms || *c.snooze_until_ms <= now_ms));
    if (open) out.push_back(&c);
  }
  return out;
}

std::optional<Card> bundle_rules(const std::vector<Card>& deck, std::int64_t now_ms) {
  const auto gathered = overdue_kg_cards(deck, now_ms);
  if (gathered.empty()) return std::nullopt;
  const std::string n = std::to_string(gathered.size());
  Card b;
  b.id = std::string(kBundleId);
  b.source = std::string(kSourceKg);
  b.source_ref = std::string(kBundleId);
  b.place = "kg · 일괄 정리";
  b.sender = "타브렐";
  b.title = "마감이 14일 넘게 지난 약속 " + n + "건";
  for (std::size_t i = 0; i < gathered.size() && i < kBundleBodyLines; ++i) {
    if (i > 0) b.body += '\n';
    b.body += "- " + gathered[i]->title;
  }
  b.hint = "마감이 지난 지 14일이 넘은 kg 약속 " + n +
           "건을 덱에서 뺐어요. 오른쪽으로 밀면 r:stale 사유로 모두 닫고, 왼쪽이나 아래로 밀면 7일 뒤에 다시 물을게요.";
  b.options.push_back(CardOption{n + "건 모두 닫기", OptionKind::close, "", false, std::nullopt,
                                 std::string(kBulkDrop), 1.0F});
  b.options.push_back(CardOption{"7일 뒤 다시 묻기", OptionKind::keep, "", false, std::nullopt,
                                 std::string(kBulkLater), 0.5F});
  b.options_by = "bundle";
  b.priority = kBundlePriority;
  b.due_ms = *gathered.front()->due_ms;
  b.created_at_ms = gathered.front()->created_at_ms;
  b.updated_at_ms = gathered.front()->updated_at_ms;
  for (const Card* c : gathered) {
    b.due_ms = std::min(*b.due_ms, *c->due_ms);
    b.created_at_ms = std::min(b.created_at_ms, c->created_at_ms);
    b.updated_at_ms = std::max(b.updated_at_ms, c->updated_at_ms);
  }
  return b;
}

std::vector<Card> with_bundles(const std::vector<Card>& deck, std::vector<Card> shown, std::int64_t now_ms) {
  auto bundle = bundle_rules(deck, now_ms);
  if (!bundle) return shown;
  auto at = std::find_if(shown.begin(), shown.end(), [](const Card& c) { return c.source != kSourceTavrel; });
  shown.insert(at, std::move(*bundle));
  return shown;
}

}  // namespace tavrel::domain::card
