#include "bootstrap/startup_checks.hpp"

#include "bootstrap/assemble.hpp"
#include "support/async/process/process.hpp"
#include "support/core/find_executable.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::bootstrap {
namespace {

constexpr std::string_view kTarget = "tavrel_server::bootstrap";
constexpr std::string_view kBypassMode = "bypassPermissions";
constexpr std::string_view kSandbox = "IS_SANDBOX";
constexpr std::string_view kSandboxOn = "1";

}  // namespace

bool engine_setting_understood(std::string_view engine) {
  for (std::string_view known : {"claude", "claude-cli", "demo", "echo"}) {
    if (text::iequals_ascii(engine, known)) return true;
  }
  return false;
}

bool root_bypass_refused(const Config& config, bool running_as_root, const settings::EnvLookup& env) {
  if (!running_as_root || config.permission_mode != kBypassMode) return false;
  if (assemble::engine_kind(config.engine) != assemble::EngineKind::claude) return false;
  // The program takes exactly "1": any other value, blank or not, is refused like no value at all.
  return env(std::string(kSandbox)) != std::optional<std::string>(kSandboxOn);
}

bool claude_program_missing(const Config& config, const settings::EnvLookup& env) {
  if (assemble::engine_kind(config.engine) != assemble::EngineKind::claude) return false;
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value && name == "PATH") return std::string(async::kProgramSearchPath);
    return value;
  };
  return !find_executable(config.claude_bin, {}, lookup);
}

void warn_about_settings(const Config& config, const std::optional<std::string>& rejected_log_filter,
                         bool running_as_root, const settings::EnvLookup& env) {
  if (rejected_log_filter) {
    log::warn(kTarget, "TAVREL_LOG 를 읽지 못해 info 로 거른다",
              {{"setting", "TAVREL_LOG"}, {"value", *rejected_log_filter}, {"used", "info"}});
  }
  if (!engine_setting_understood(config.engine)) {
    log::warn(kTarget, "TAVREL_ENGINE 을 알아듣지 못해 claude 프로그램 엔진을 쓴다",
              {{"setting", "TAVREL_ENGINE"}, {"value", config.engine}, {"used", "claude"}});
  }
  if (root_bypass_refused(config, running_as_root, env)) {
    const auto sandbox = env(std::string(kSandbox));
    log::warn(kTarget,
              "root 로 돌면 claude 가 bypassPermissions 를 거부해 모든 답이 실패한다 — IS_SANDBOX=1 을 주거나, "
              "root 가 아닌 사용자로 돌리거나, TAVREL_PERMISSION_MODE 를 바꿔라",
              {{"setting", "TAVREL_PERMISSION_MODE"},
               {"value", config.permission_mode},
               {"sandbox_setting", kSandbox},
               {"sandbox_value", sandbox ? *sandbox : std::string("(없음)")},
               {"needed", kSandboxOn}});
  }
  if (claude_program_missing(config, env)) {
    log::warn(kTarget,
              "claude 프로그램을 찾지 못했다 — 보내는 글마다 답이 실패한다. claude 를 설치해 PATH 에 두거나 "
              "TAVREL_CLAUDE_BIN 에 그 경로를 적어라(답 엔진 없이 보려면 TAVREL_ENGINE=demo)",
              {{"program", config.claude_bin}, {"setting", "TAVREL_CLAUDE_BIN"}});
  }
  if (assemble::hold_closes_asked(env)) {
    log::warn(kTarget,
              "시험용 설정이 켜져 있다 — 저장소가 받지 않은 답 닫기를 스스로 다시 쓰지 않고 멈출 때에야 쓴다. "
              "시험이 아니면 이 설정을 빼라",
              {{"setting", "TAVREL_TEST_HOLD_CLOSES"}, {"value", "1"}});
  }
}

bool owner_recognisable(const Config& config, const adapters::http::OwnerLookup& lookup) {
  if (config.token) return true;
  if (adapters::http::owner_lookup_answers(lookup)) return true;
  log::warn(kTarget,
            "TAVREL_TOKEN 이 없는 허브는 커널의 소켓 진단으로 주인을 알아보는데, 여기서는 답이 없어 주인을 알아보지 "
            "못한다 — health 밖의 모든 요청이 401 로 거절된다. TAVREL_TOKEN 을 정하고 그 토큰으로 들어와라",
            {{"setting", "TAVREL_TOKEN"}});
  return false;
}

}  // namespace tavrel::bootstrap
