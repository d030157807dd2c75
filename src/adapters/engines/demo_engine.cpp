#include "adapters/engines/demo_engine.hpp"

#include <array>

#include <fmt/format.h>

#include "support/core/text.hpp"

namespace tavrel::adapters {
namespace {

struct Group {
  std::vector<std::string_view> keywords;
  std::string_view english;
  std::string_view korean;
};

const std::array<Group, 6>& groups() {
  static const std::array<Group, 6> table = {{
      {{"옮겨", "바꿔", "reschedule", "move "},
       "Done. The change is on the calendar and a note to the attendees is ready to send.",
       "말씀하신 대로 바꿔 두었습니다. 바뀐 내용은 달력에 반영했고, 참석자에게 보낼 안내문도 준비해 두었습니다."},
      {{"일정", "schedule", "calendar"},
       "Here is today's schedule.\n\n- 10:00 Weekly meeting\n- 13:30 Client call\n- 16:00 Quote review\n\n"
       "Tell me if anything should move.",
       "오늘 일정을 정리했습니다.\n\n- 10:00 주간 회의\n- 13:30 거래처 통화\n- 16:00 견적서 검토\n\n"
       "바꿀 일정이 있으면 말씀해 주세요."},
      {{"회의", "요약", "meeting", "summar"},
       "Here is the meeting summary in three lines.\n\n1. The quote goes out by next Wednesday\n"
       "2. Delivery is set for two weeks from now\n3. Contact details are in the shared document",
       "회의록을 세 줄로 요약했습니다.\n\n1. 다음 주 수요일까지 견적서를 보냅니다\n2. 납품 일정은 2주 뒤로 잡았습니다\n"
       "3. 담당자 연락처를 공유 문서에 적었습니다"},
      {{"메일", "답장", "mail", "reply"},
       "I drafted a reply.\n\n> Hello. Thank you for the material. I will review it and get back to you by "
       "Friday.\n\nTell me what to change before it is sent.",
       "답장 초안을 써 두었습니다.\n\n> 안녕하세요. 보내 주신 자료 잘 받았습니다. 검토한 뒤 금요일까지 "
       "회신드리겠습니다.\n\n보내기 전에 고칠 곳을 알려 주세요."},
      {{"견적", "보고서", "문서", "quote", "report", "document"},
       "I prepared a draft document.\n\n- Title: December quote\n- 3 line items, total 1,250,000 KRW\n"
       "- Saved in: Documents, Quotes folder\n\nTell me which amount or item to change.",
       "문서 초안을 만들어 두었습니다.\n\n- 제목: 12월 견적서\n- 항목 3개, 합계 1,250,000원\n"
       "- 저장 위치: 문서 폴더의 견적서 묶음\n\n금액이나 항목을 고치려면 말씀해 주세요."},
      {{"찾아", "어디", "파일", "find", "search", "where", "file"},
       "Here is what I found on the PC.\n\n1. 2026 client list.xlsx (edited yesterday)\n"
       "2. Delivery timeline.pdf (last week)\n3. Meeting notes Dec week 2.docx (3 days ago)\n\n"
       "Say a number and I will summarize it.",
       "PC 에서 찾은 결과입니다.\n\n1. 2026 거래처 목록.xlsx (어제 고침)\n2. 납품 일정표.pdf (지난주)\n"
       "3. 회의록 12월 2주차.docx (3일 전)\n\n번호를 말씀하시면 내용을 요약해 드립니다."},
  }};
  return table;
}

constexpr std::string_view greeting_english =
    "Hello. Here are things you can ask.\n\n- Show me today's schedule\n- Summarize the meeting notes\n"
    "- Draft a reply to this mail\n- Prepare a quote document\n- Find the client list file\n\n"
    "You can also attach a photo or file, or dictate with the microphone.";
constexpr std::string_view greeting_korean =
    "안녕하세요. 이렇게 맡겨 보세요.\n\n- 오늘 일정 정리해 줘\n- 회의록 요약해 줘\n- 이 메일에 답장 초안 써 줘\n"
    "- 견적서 만들어 줘\n- 거래처 목록 파일 찾아 줘\n\n사진이나 파일을 붙여 보내거나 마이크로 말해도 됩니다.";
constexpr std::string_view other_english =
    "\n\nThe demo hub has sample replies for requests like these.\n\n- Show me today's schedule\n"
    "- Summarize the meeting notes\n- Draft a reply to this mail\n- Prepare a quote document";
constexpr std::string_view other_korean =
    "\n\n시연 허브에서는 이런 요청에 예시로 답합니다.\n\n- 오늘 일정 정리해 줘\n- 회의록 요약해 줘\n"
    "- 이 메일에 답장 초안 써 줘\n- 견적서 만들어 줘";
constexpr std::string_view closing_english =
    "\n\nThis is a sample reply from the demo hub. A real hub runs on your office PC, carries out the task and "
    "sends back the result.";
constexpr std::string_view closing_korean =
    "\n\n시연 허브의 예시 답변입니다. 실제 허브는 사무실 PC 에서 이 일을 처리하고 결과를 보냅니다.";

bool has_hangul_syllable(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = text::next_char(s, i);
    if (c >= 0xAC00 && c <= 0xD7A3) return true;
  }
  return false;
}

bool contains_any(std::string_view text, const std::vector<std::string_view>& keywords) {
  for (std::string_view k : keywords) {
    if (text.find(k) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

namespace demo_engine {

bool is_greeting(std::string_view text) {
  static const std::vector<std::string_view> keywords = {"안녕", "도움",  "뭐 할", "무엇을",
                                                         "hello", "hi ", "help", "what can"};
  return contains_any(text::to_lower(text), keywords);
}

std::string reply(std::string_view text, std::size_t attachments) {
  const bool korean = has_hangul_syllable(text);
  const std::string lower = text::to_lower(text);
  std::string out;
  for (const Group& g : groups()) {
    if (contains_any(lower, g.keywords)) {
      out = korean ? g.korean : g.english;
      break;
    }
  }
  if (out.empty()) {
    if (is_greeting(text) || text::to_ascii_lower(text::trim(text)) == "hi") {
      out = korean ? greeting_korean : greeting_english;
    } else {
      out = korean ? "받았습니다: " : "Received: ";
      out += text::trim(text);
      out += korean ? other_korean : other_english;
    }
  }
  if (attachments > 0) {
    out += korean ? fmt::format("\n\n첨부 {}개도 함께 받았습니다.", attachments)
                  : fmt::format("\n\nI also received {} attachment(s).", attachments);
  }
  out += korean ? closing_korean : closing_english;
  return out;
}

}  // namespace demo_engine

boost::asio::awaitable<Result<app::TurnOutcome>> DemoEngine::run(app::TurnRequest request,
                                                                 std::shared_ptr<domain::TurnSink> sink) {
  sink->set_session("demo-session");
  std::string answer = demo_engine::reply(request.prompt, request.attachments.size());
  co_await stream(std::move(answer), *sink);
  co_return app::TurnOutcome::answered();
}

}  // namespace tavrel::adapters
