#include "adapters/cards_collect/card.hpp"

#include <cmath>
#include <limits>

#include "adapters/cards_collect/artifacts.hpp"
#include "adapters/claude/one_shot.hpp"
#include "adapters/cards_collect/options.hpp"
#include "adapters/cards_collect/plan_cache.hpp"
#include "adapters/cards_collect/text.hpp"
#include "domain/cards/card.hpp"
#include "support/async/blocking.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::cards_collect {

namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::cards_collect";

constexpr std::string_view kPromptRest = R"(사용자가 다음에 고를 **행동 선택지**와 맥락을 지어라. 다른 말 없이 JSON 하나만.

{"situation":"<지금 어디까지 왔나 1~2줄 — 원문 표현을 살려>",
 "ask":"<사용자에게 지금 요구되는 결정·확인 한 줄(없으면 빈 문자열)>",
 "next_steps":["<남은 조치 — 원문에 나온 것만>"],
 "options":[{"label":"<버튼 글, 25자 안팎, 구체적으로>","kind":"execute|review|improve|share|ship|research|reply",
   "action":"<이 갈래의 Claude 에게 그대로 보낼 지시 — 원문 맥락을 아는 세션이 받는다>","why":"<원문 근거 한 줄>",
   "confidence":0.0~1.0,"external":true|false}],
 "priority":0~100}

규칙:
- 선택지 2~4개, 서로 다른 결정. 이 갈래 원문에서 실제로 다음 단계가 될 것만 — 어느 갈래에나 붙는 일반론("알맞게 처리", "검토")은 금지.
- 답이 스스로 물은 결정("~할까요?")이 있으면 그것이 1순위다. 끝난 일이면 "보관" 은 선택지로 만들지 마라(스와이프 ← 가 보관이다).
- 공모전·지원사업 갈래면 제출 상태를 보고 다음 관문(검증·보완·제출·결과 확인)을 고른다. 제출이 끝났다는 근거가 원문에 있으면
  "제출 완료 확인 후 보관" 선택지를 넣고 action 은 "제출 여부를 확인하고 마지막 줄에 제출상태: 완료 또는 제출상태: 미완료 — 이유 로 답해라" 로.
- 글은 평문으로 — 백틱·**굵게** 같은 마크다운 기호를 쓰지 마라(카드는 렌더하지 않는다).
- external=true 는 남에게 닿거나 공개되는 일뿐이다: 메시지·메일 발송, 제출, 원격 저장소 푸시, 공개 배포.
  내 기기에서 하는 빌드·설치·재시작·녹화·확인은 false. kind=reply 는 남에게 답장을 보낼 때만 쓰고,
  "여기서 마무리" 같은 끝내기는 선택지로 만들지 마라(← 가 보관이다). 결제·삭제·계정 변경은 만들지 않는다.
- priority: 마감 임박·사용자 결정 대기 높게, 정리만 남은 것 낮게.
)";

std::optional<std::string> text_setting(const settings::EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find('\n', start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string clean_fallback_line(std::string_view line) {
  std::string s = replace_all(line, *patterns().fallback_marks);
  s = replace_first(s, *patterns().fallback_marker);
  return std::string(text::trim(s));
}

std::int32_t saturate32(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string cards_model(const settings::EnvLookup& env) {
  return text_setting(env, "CARDS_MODEL").value_or(std::string(kDefaultModel));
}

std::string claude_bin(const settings::EnvLookup& env) {
  if (auto bin = text_setting(env, "TAVREL_CLAUDE_BIN")) return *bin;
  return env("HOME").value_or("") + "/.local/bin/claude";
}

std::string card_prompt(const settings::EnvLookup& env) {
  std::string out = "아래는 타브렐 갈래(사용자 ";
  if (auto name = text_setting(env, "TAVREL_USER_NAME"); name && !name->empty()) out += *name + " ";
  out += "↔ Claude 작업 세션)의 최근 대화 원문이다. 이 갈래를 업무 카드 한 장으로 만들 때\n";
  out += kPromptRest;
  return out;
}

std::vector<std::string> model_args(std::string_view prompt, std::string_view model) {
  return claude_one_shot::args(prompt, model, "지시대로 JSON 하나만 답한다.");
}

json::Value read_reply(std::string_view output) {
  const std::string text = text::to_valid_utf8(output);
  re2::StringPiece span;
  if (!patterns().reply_object->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &span, 1)) return nullptr;
  auto value = json::parse(std::string_view(span.data(), span.size()));
  if (!value) return nullptr;
  return keep_valid_options(std::move(*value));
}

json::Value fallback_plan(std::string_view answer, bool has_links) {
  const auto& p = patterns();
  std::vector<std::string_view> lines;
  for (auto line : split_lines(answer)) {
    if (!text::trim(line).empty()) lines.push_back(line);
  }
  const std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::vector<std::string> questions;
  std::vector<std::string> decisions;
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (contains(line, *p.link) || char_count(line) >= 160) continue;
    const bool question = contains(line, *p.question);
    if (question && questions.size() < 3) questions.push_back(clean_fallback_line(line));
    if (!question && contains(line, *p.decision) && decisions.size() < 3) {
      decisions.push_back(clean_fallback_line(line));
    }
  }
  json::Array next_steps;
  for (auto& d : decisions) next_steps.emplace_back(d);
  for (std::size_t i = 1; i < questions.size(); ++i) next_steps.emplace_back(questions[i]);
  json::Array options;
  for (std::size_t i = 0; i < questions.size() && i < 2; ++i) options.push_back(question_option(questions[i]));
  const std::string ask = !questions.empty() ? questions[0] : !decisions.empty() ? decisions[0] : std::string();
  const int priority = has_links ? 60 : (!questions.empty() || !decisions.empty()) ? 40 : 20;
  return json::Value::object({{"situation", ""},
                              {"ask", ask},
                              {"next_steps", json::Value(std::move(next_steps))},
                              {"options", json::Value(std::move(options))},
                              {"priority", priority}});
}

std::int64_t plan_priority(const json::Value& plan) {
  const json::Value* p = plan.is_object() ? plan.find("priority") : nullptr;
  if (!p || !p->is_number()) return 40;
  if (p->kind() == json::Value::Kind::i64) return *p->as_i64();
  if (p->kind() == json::Value::Kind::u64) {
    const std::uint64_t u = *p->as_u64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  const double d = std::trunc(*p->as_f64());
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

json::Value mend_option(json::Value option) {
  if (!option.is_object()) return option;
  json::Value& label = option["label"];
  if (!label.is_string()) label = json::write(label);
  auto drop_unless = [&](std::string_view key, auto ok) {
    auto& members = option.as_object();
    if (auto it = members.find(key); it != members.end() && !ok(it->second)) members.erase(it);
  };
  // A number beyond a 32-bit float counts as mistyped too: an upload carrying one is refused.
  auto fitting_number = [](const json::Value& v) { return v.is_number() && domain::card::option_number_fits(*v.as_f64()); };
  drop_unless("confidence", fitting_number);
  drop_unless("fit", fitting_number);
  drop_unless("external", [](const json::Value& v) { return v.is_bool(); });
  drop_unless("action", [](const json::Value& v) { return v.is_string(); });
  drop_unless("why", [](const json::Value& v) { return v.is_string(); });
  return option;
}

boost::asio::awaitable<json::Value> card_for_thread(CollectJob job, TitleCache& titles, const CardCall& call) {
  const auto& env = call.tools.env;
  const std::string answer = answer_text(job.answer.text_member("text"));
  const json::Value& marks = job.thread.get("marks");
  const std::string alias = marks.text_member("alias");
  const std::string name = alias.empty() ? job.thread.text_member("title") : alias;
  const std::string channel = marks.text_member("channel");
  const std::vector<std::string> links = links_of(answer);

  // The prompt: fixed text, the header, then as much of the conversation as fits.
  std::string head = card_prompt(env) + "\n\n";
  head += "갈래 제목: " + name + "\n채널: " + (channel.empty() ? std::string("없음") : channel) + "\n\n";
  const std::size_t budget = head.size() < kPromptBytes ? kPromptBytes - head.size() : 0;
  const std::string prompt = head + transcript(job.messages, kTranscriptChars, budget);
  const std::string model = cards_model(env);
  const std::string key = plan_key(model, prompt);
  const auto cache_path = plan_cache_path(env);

  json::Value plan;
  bool from_model = false;
  auto load = [cache_path] { return load_plan_cache(cache_path); };
  const PlanEntries cached = co_await async::on_blocking_pool(std::move(load));
  if (const json::Value* hit = find_plan(cached, key)) {
    plan = *hit;
  } else {
    async::RunOptions options;
    options.time_limit_ms = call.model_time_limit_ms;
    // Named, not built inside the co_await: GCC 12 destroys such temporaries twice.
    async::Command cmd{claude_bin(env), model_args(prompt, model), {}, "/tmp"};
    auto out = co_await call.tools.run(std::move(cmd), std::move(options));
    if (!out || out->timed_out) {
      log::warn(kTarget, "카드 모델 실패", {{"title", name}});
    } else {
      plan = read_reply(out->out);
      co_await store_plan(cache_path, key, plan);
    }
  }
  if (!plan.is_object()) plan = fallback_plan(answer, !links.empty());
  else from_model = true;

  const std::string ask = plan.text_member("ask");
  const std::string situation = plan.text_member("situation");
  json::Array next_steps;
  if (const json::Value* steps = plan.find("next_steps"); steps && steps->is_array()) {
    for (const auto& s : steps->as_array()) {
      if (filled(s)) next_steps.push_back(s);
    }
  }
  json::Array options;
  if (const json::Value* o = plan.find("options"); o && o->is_array()) {
    for (const auto& opt : o->as_array()) options.push_back(mend_option(opt));
  }
  const std::string last_request = [&] {
    for (auto it = job.messages.rbegin(); it != job.messages.rend(); ++it) {
      if (it->text_member("author") == "user") return answer_text(it->text_member("text"));
    }
    return std::string();
  }();

  json::Array tags;
  tags.emplace_back(!links.empty() ? "검토" : !ask.empty() ? "결정" : "정리");
  if (!channel.empty()) tags.emplace_back(channel);
  json::Array related;
  if (!last_request.empty()) related.emplace_back("마지막 요청: " + last_request);
  json::Array artifacts;
  for (std::size_t i = 0; i < links.size() && i < kMaxArtifacts; ++i) {
    artifacts.push_back(co_await link_artifact(links[i], answer, name, titles, call.tools));
  }
  const std::string id = job.thread.text_member("id");

  co_return json::Value::object({
      {"source", "tavrel"},
      {"source_ref", job.key},
      {"group", id},
      {"place", channel.empty() ? std::string("타브렐 갈래") : "타브렐 · " + channel},
      {"sender", "Claude"},
      {"title", name},
      {"body", answer},
      {"url", "tavrel://thread/" + id},
      {"tags", json::Value(std::move(tags))},
      {"hint", take_chars(job.thread.text_member("preview"), kHintChars)},
      {"context", json::Value::object({
                      {"situation", situation.empty() ? "갈래 「" + name + "」" : situation},
                      {"ask", ask},
                      {"next_steps", json::Value(std::move(next_steps))},
                      {"related", json::Value(std::move(related))},
                  })},
      {"artifacts", json::Value(std::move(artifacts))},
      {"needs_review", !links.empty()},
      {"options", json::Value(std::move(options))},
      {"options_by", from_model ? "model" : ""},
      {"priority", static_cast<long long>(saturate32(plan_priority(plan)))},
  });
}

}  // namespace tavrel::adapters::cards_collect
