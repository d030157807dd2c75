#include "adapters/schedules/json_schedules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tuple>

#include "support/core/json/record.hpp"
#include "support/core/log.hpp"
#include "support/core/result.hpp"
#include "support/core/text.hpp"

template <>
struct tavrel::json::Describe<tavrel::adapters::RawSchedule> {
  using R = tavrel::adapters::RawSchedule;
  static constexpr std::string_view name = "Raw";
  static constexpr auto fields = std::tuple{
      json::field("name", &R::name),
      json::field("cron", &R::cron),
      json::field("prompt", &R::prompt),
      json::field("channel", &R::channel),
      json::field("enabled", &R::enabled, json::with_default),
  };
};
TAVREL_JSON_DEFINE(tavrel::adapters::RawSchedule)
TAVREL_JSON_DEFINE(std::vector<tavrel::adapters::RawSchedule>)

namespace tavrel::adapters {
namespace {

constexpr std::string_view target = "tavrel_server::adapters::json_schedules";

std::string errno_text(int err) { return std::generic_category().message(err); }

// The whole file as UTF-8 text, or the reason it cannot be had.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::internal(errno_text(errno)));
  std::string content;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fail(Error::internal(errno_text(err)));
    }
  }
  ::close(fd);
  if (!text::valid_utf8(content)) return fail(Error::internal("not valid UTF-8"));
  return content;
}

}  // namespace

std::optional<domain::Schedule> JsonSchedules::to_schedule(const RawSchedule& raw) {
  auto parsed = domain::CronSpec::parse(raw.cron);
  if (!parsed) {
    log::warn(target, "크론 표현을 못 읽어 건너뛴다", {{"name", raw.name}, {"cron", raw.cron}});
    return std::nullopt;
  }
  return domain::Schedule{raw.name, raw.prompt,
                          raw.channel.value_or(std::string(domain::default_schedule_channel)), std::move(*parsed)};
}

std::vector<domain::Schedule> JsonSchedules::load() {
  auto content = read_text_file(path_);
  if (!content) {
    log::warn(target, "예약 파일을 못 읽었다", {{"path", path_.string()}, {"error", content.error().text}});
    return {};
  }
  return schedules_of_text(*content);
}

std::vector<domain::Schedule> schedules_of_text(std::string_view content) {
  auto entries = json::from_json_text<std::vector<RawSchedule>>(content);
  if (!entries) {
    log::warn(target, "예약 파일이 JSON 배열이 아니다", {{"error", entries.error().text()}});
    return {};
  }
  std::vector<domain::Schedule> out;
  for (const auto& raw : *entries) {
    if (!raw.enabled) continue;  // its cron text is not even read
    if (auto s = JsonSchedules::to_schedule(raw)) out.push_back(std::move(*s));
  }
  return out;
}

std::shared_ptr<JsonSchedules> schedules_from_config(const Config& config) {
  if (!config.schedules) return nullptr;
  return std::make_shared<JsonSchedules>(*config.schedules);
}

}  // namespace tavrel::adapters
