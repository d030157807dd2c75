#include "adapters/claude/titler.hpp"

#include <array>

#include "adapters/claude/one_shot.hpp"
#include "domain/text/scan.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters {

namespace claude_cli_titler {

namespace {

constexpr std::string_view new_title_head =
    "아래는 사용자가 대화를 시작하며 보낸 첫 요청이다. 이 대화의 제목을 한국어 한 문장으로 요약해라.\n"
    "규칙: 16자 이내. 대상(프로젝트·회사·사람·서비스 이름)을 맨 앞에, 할 일을 뒤에 명사형으로(예: 거래처 드라이브 "
    "초대 가이드, 사내 알파 서버 에러 분석). 목록에서 앞 열 글자만 보여도 무슨 대화인지 알아야 한다. 카드·이슈·PR "
    "번호는 맨 뒤에 하나만 #번호로 붙이고, 여럿이면 #첫번호 외N 으로 접는다(예: 결정 회신 #19926 외4). 빗금 명령(/goal "
    "등)과 [병렬 묶음 …] 같은 머리는 제목에 넣지 않는다. 따옴표·마침표·대괄호·머리말 없이 제목 한 줄만 출력한다.\n"
    "\n"
    "요청:\n";

constexpr std::string_view retitle_head =
    "아래는 진행 중인 대화의 지금 제목과, 방금 오간 요청·답 앞머리다.\n"
    "지금 제목이 이 대화를 여전히 대표하면 `유지` 한 단어만 출력한다.\n"
    "주제가 옮겨갔거나 지금 제목에 대상(프로젝트·회사·사람·서비스 이름)이 맨 앞에 없으면 새 제목을 한국어 한 줄로 "
    "출력한다 — 16자 이내. 대상(프로젝트·회사·사람·서비스 이름)을 맨 앞에, 할 일을 뒤에 명사형으로(예: 거래처 "
    "드라이브 초대 가이드, 사내 알파 서버 에러 분석). 목록에서 앞 열 글자만 보여도 무슨 대화인지 알아야 한다. 카드·"
    "이슈·PR 번호는 맨 뒤에 하나만 #번호로 붙이고, 여럿이면 #첫번호 외N 으로 접는다(예: 결정 회신 #19926 외4). 빗금 "
    "명령(/goal 등)과 [병렬 묶음 …] 같은 머리는 제목에 넣지 않는다. 따옴표·마침표·대괄호·머리말 없이.\n"
    "\n";

constexpr std::array<std::string_view, 6> keep_words = {"유지", "그대로", "동일", "keep", "same", "unchanged"};

}  // namespace

std::string new_title_prompt(std::string_view text) {
  return std::string(new_title_head) + std::string(text::take_chars(text, new_input_chars));
}

std::string retitle_prompt(std::string_view current, std::string_view text) {
  std::string out(retitle_head);
  out += "지금 제목: ";
  out += current;
  out += "\n\n";
  out += text::take_chars(text, retitle_input_chars);
  out += "\n";
  return out;
}

std::optional<std::string> parse_new_title(std::string_view reply) {
  std::size_t looked = 0;
  for (std::string_view raw : domain::scan::lines(reply)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    if (auto title = domain::thread::parse_title_reply(domain::thread::strip_title_label(line))) return title;
    if (++looked == reply_lines) break;
  }
  return std::nullopt;
}

std::optional<std::string> parse_retitle(std::string_view reply, std::string_view current) {
  auto title = parse_new_title(reply);
  if (!title) return std::nullopt;
  const std::string_view t = text::trim(*title);
  for (std::string_view word : keep_words) {
    if (text::iequals_ascii(t, word)) return std::nullopt;
  }
  if (t == text::trim(current)) return std::nullopt;
  return title;
}

}  // namespace claude_cli_titler

boost::asio::awaitable<std::optional<std::string>> ClaudeCliTitler::title(std::optional<std::string> current,
                                                                          std::string input) {
  static constexpr claude_one_shot::LogTexts logs{"tavrel_server::adapters::claude_cli_titler",
                                                  "제목 모델이 늦어 포기했다", "제목 모델을 띄우지 못했다",
                                                  "제목 모델이 오류로 끝났다 — 첫 줄 제목을 둔다"};
  std::string prompt = current ? claude_cli_titler::retitle_prompt(*current, input)
                               : claude_cli_titler::new_title_prompt(input);
  auto reply = co_await claude_one_shot::run(program_, model_, std::move(prompt), limit_ms_, logs, accounts_);
  if (!reply) co_return std::nullopt;
  if (current) co_return claude_cli_titler::parse_retitle(*reply, *current);
  co_return claude_cli_titler::parse_new_title(*reply);
}

}  // namespace tavrel::adapters
