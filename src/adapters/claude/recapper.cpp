#include "adapters/claude/recapper.hpp"

#include <fmt/format.h>

#include "adapters/claude/one_shot.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {

namespace claude_cli_recapper {

std::string shortened(std::string_view answer) {
  if (text::char_count(answer) <= whole_limit) return std::string(answer);
  std::string out(text::take_chars(answer, head_chars));
  out += "\n…(가운데 줄임)…\n";
  out += claude_one_shot::last_chars(answer, tail_chars);
  return out;
}

std::string prompt(std::string_view answer) {
  return fmt::format(
             "아래는 방금 끝난 어시스턴트의 답이다. 대화 목록에 걸 요약을 한국어 {}줄로 써라.\n"
             "규칙: 첫 줄은 한 일과 결과, 둘째 줄은 남은 일이나 핵심 수치. 각 줄 {}자 이내.\n"
             "번호·글머리표·따옴표·머리말 없이 {}줄만 출력한다.\n"
             "\n"
             "답:\n",
             lines, line_limit, lines) +
         shortened(answer) + "\n";
}

}  // namespace claude_cli_recapper

boost::asio::awaitable<std::optional<std::string>> ClaudeCliRecapper::recap(std::string answer) {
  static constexpr claude_one_shot::LogTexts logs{"tavrel_server::adapters::claude_cli_recapper",
                                                  "요약 모델이 늦어 포기했다", "요약 모델을 띄우지 못했다",
                                                  "요약 모델이 오류로 끝났다 — 잘라 만든 미리보기를 둔다"};
  if (text::trim(answer).empty()) co_return std::nullopt;
  auto reply = co_await claude_one_shot::run(program_, model_, claude_cli_recapper::prompt(answer), limit_ms_, logs, accounts_);
  if (!reply) co_return std::nullopt;
  co_return domain::thread::recap_text(*reply);
}

}  // namespace tavrel::adapters
