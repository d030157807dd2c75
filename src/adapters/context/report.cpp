#include "adapters/context/report.hpp"

#include <string>
#include <utility>

#include "adapters/context/discover.hpp"
#include "adapters/context/path_guard.hpp"

namespace tavrel::adapters::context {

namespace {

Item conversation(std::string id, std::string title, std::string subtitle, When when) {
  Item item = Item::setting(std::move(id), std::move(title), std::move(subtitle), when);
  item.kind = Kind::conversation;
  return item;
}

Group turn_group() {
  std::vector<Item> items;
  items.push_back(conversation("turn.location", "내 위치 한 줄",
                               "앱에서 켜 두면 [내 위치] 한 줄이 머리에 선다. 본문·저장에는 안 섞인다",
                               When::per_turn));
  items.push_back(conversation("turn.prompt", "내가 친 글", "매크로·무전으로 넣은 말을 포함한다", When::always));
  items.push_back(conversation("turn.history", "되짚기 (열쇠를 잃었을 때만)",
                               "최근 8통 · 통당 600자 · 전체 4000자를 프롬프트 앞에 붙인다", When::per_turn));
  items.push_back(conversation("turn.session", "세션 이어가기 (--resume)",
                               "지난 대화는 CLI 세션에 남아 있다. 프롬프트에는 한 글자도 다시 붙이지 않는다",
                               When::per_turn));
  items.push_back(conversation("turn.files", "첨부 파일 경로",
                               "바이트가 아니라 경로를 말로 알려 준다 — 모델이 직접 읽는다", When::per_turn));
  return Group::make("turn", "이번 턴에 실리는 것", "대화마다 서버가 프롬프트에 직접 얹는다", std::move(items));
}

std::string side_text(const ContextSettings& s) {
  if (!s.side_model) return "끔 — 제목은 첫 줄 규칙으로 짓는다";
  return *s.side_model + " — 제목·두 줄 요약·다음 한마디를 따로 짓는다(대화에는 안 실린다)";
}

std::string stall_text(const ContextSettings& s) {
  if (s.stall_ms == 0) return "끔 — 조용해도 끊지 않는다(취소는 사람이 한다)";
  return std::to_string(s.stall_ms / 1000) + "초 동안 출력이 없으면 끊는다";
}

Group runtime_group(const ContextSettings& s) {
  std::vector<Item> items;
  items.push_back(Item::setting("run.bin", "CLI", s.claude_bin, When::always));
  items.push_back(Item::setting("run.side", "곁모델", side_text(s), When::on_demand));
  items.push_back(Item::setting("run.permission", "권한 모드", s.permission_mode, When::always));
  items.push_back(Item::setting("run.stall", "멈춤 감시", stall_text(s), When::always));
  items.push_back(Item::setting("run.model", "모델", s.model.value_or("CLI 기본값"), When::always));
  items.push_back(Item::setting("run.engine", "엔진", s.engine, When::always));
  items.push_back(Item::setting("run.cwd", "작업 폴더", s.work_dir_text.value_or("서버를 띄운 자리"), When::always));
  return Group::make("runtime", "실행 값", "서버를 띄운 환경변수(TAVREL_*)가 정한다", std::move(items));
}

}  // namespace

std::vector<Group> report(const ContextSettings& settings) {
  std::vector<Group> groups;
  groups.push_back(turn_group());
  groups.push_back(runtime_group(settings));
  const auto roots = allowed_roots(settings);  // the file view's: the report reads only what the view shows
  if (settings.work_dir) {
    groups.push_back(discover(settings.home, "project", "작업 폴더", *settings.work_dir, Scope::project, roots));
  }
  groups.push_back(discover(settings.home, "user", "내 계정 전체", settings.home / ".claude", Scope::user, roots));
  return groups;
}

std::uint64_t total_bytes(const std::vector<Group>& groups) {
  std::uint64_t sum = 0;
  for (const auto& group : groups) {
    for (const auto& item : group.items) {
      if (item.when == When::always) sum += item.bytes.value_or(0);
    }
  }
  return sum;
}

}  // namespace tavrel::adapters::context
