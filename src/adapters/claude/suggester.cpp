#include "adapters/claude/suggester.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/claude/one_shot.hpp"
#include "domain/text/scan.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {

namespace claude_cli_suggester {

std::string prompt(std::string_view user_text, std::string_view answer) {
  std::string out = fmt::format(
      "아래 대화에 이어서 **사용자**가 보낼 법한 다음 한마디 후보를 {0}개 써라.\n"
      "규칙: 각 줄에 하나씩, 한국어 {1}자 이내(짧을수록 좋다), 번호·글머리표·따옴표·설명 없이 후보 {0}줄만 출력한다.\n"
      "서로 다른 방향이어야 한다(예: 이어서 하기 / 확인하기 / 되돌리기 / 다르게 하기).\n"
      "{1}자를 넘는 줄은 버려지니 반드시 짧게 써라.\n"
      "\n",
      asked, line_limit);
  out += "사용자:\n";
  out += text::take_chars(user_text, user_chars);
  out += "\n\n어시스턴트:\n";
  out += claude_one_shot::last_chars(answer, answer_chars);
  out += "\n";
  return out;
}

std::vector<std::string> parse_suggestions(std::string_view reply) {
  std::vector<std::string> out;
  for (std::string_view raw : domain::scan::lines(reply)) {
    std::string_view t = text::trim(raw);
    t = domain::scan::trim_start_any(t, U"#*+->\u2022\u00B7");
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if ((digits == 1 || digits == 2) && digits < t.size() &&
        (t[digits] == '.' || t[digits] == ')' || t[digits] == ']' || t[digits] == ':')) {
      t.remove_prefix(digits + 1);
    }
    t = domain::scan::trim_any(t, U"`\"'\u201C\u201D\u300C\u300D");
    t = domain::scan::trim_end_any(t, U".\u3002");
    t = text::trim(t);
    if (t.empty() || text::char_count(t) > line_limit) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.emplace_back(t);
    if (out.size() == kept) break;
  }
  return out;
}

}  // namespace claude_cli_suggester

boost::asio::awaitable<std::vector<std::string>> ClaudeCliSuggester::suggest(std::string user_text,
                                                                             std::string answer) {
  static constexpr claude_one_shot::LogTexts logs{"tavrel_server::adapters::claude_cli_suggester",
                                                  "추천 모델이 늦어 포기했다", "추천 모델을 띄우지 못했다",
                                                  "추천 모델이 오류로 끝났다 — 단추 없이 알린다"};
  auto reply = co_await claude_one_shot::run(program_, model_, claude_cli_suggester::prompt(user_text, answer),
                                             limit_ms_, logs, accounts_);
  if (!reply) co_return std::vector<std::string>{};
  co_return claude_cli_suggester::parse_suggestions(*reply);
}

}  // namespace tavrel::adapters
