#pragma once
// The schedules file named by TAVREL_SCHEDULES: one strict JSON array of entries
// {name, cron, prompt, channel?, enabled?} (or arrays of those values in that order), read afresh on every
// load so that edits apply at the next minute without a restart.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/schedules/schedule.hpp"
#include "support/core/config.hpp"

namespace tavrel::adapters {

// One entry as written in the file.
struct RawSchedule {
  std::string name;
  std::string cron;
  std::string prompt;
  std::optional<std::string> channel;  // missing or null: the default channel; "" stays ""
  bool enabled = true;                 // missing: true; false: ignored without reading the cron text
};

class JsonSchedules final : public domain::ScheduleSource {
 public:
  explicit JsonSchedules(std::filesystem::path path) : path_(std::move(path)) {}

  // ScheduleSource: an unreadable file, a file that is not a JSON array of entries, or any bad entry gives
  // an empty list (with a WARN); an entry whose cron text is refused is skipped alone (with a WARN).
  std::vector<domain::Schedule> load() override;

  // The schedule of one entry, or none when its cron text is refused (logged).
  static std::optional<domain::Schedule> to_schedule(const RawSchedule& raw);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The schedules of a file's text, as JsonSchedules::load reads them (with the same WARN lines).
std::vector<domain::Schedule> schedules_of_text(std::string_view content);

// The source of the configured schedules file; none when TAVREL_SCHEDULES is unset (then there is no runner).
std::shared_ptr<JsonSchedules> schedules_from_config(const Config& config);

}  // namespace tavrel::adapters
