#pragma once
// Where the fleet state is kept between runs: the store port of the fleet hub (plain blocking calls, which the
// hub makes on the blocking pool, with a copy of the state and without its lock) and its one implementation over
// fleet-state.json.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/fleet/state.hpp"
#include "support/core/atomic_file.hpp"
#include "support/core/result.hpp"

namespace tavrel::adapters::fleet {

class FleetStateStore {
 public:
  virtual ~FleetStateStore() = default;
  // The stored state: empty when there is none or it is damaged (set aside). Fails only when a file is there
  // that cannot be read, which must not be replaced unseen by the next save.
  virtual Result<domain::fleet::FleetState> load() = 0;
  virtual Result<void> save(const domain::fleet::FleetState& state) = 0;

  // The note of a change's act line, which keeps a change from being kept without its line: noted (flushed)
  // before the state that carries the change is saved, cleared once the line is in the logs. Without a note
  // kept between runs (the default) a crash between the save and the line is not mended.
  virtual Result<void> note_act(const domain::fleet::FleetState& state, std::string_view line);
  virtual void clear_act();
  // At start: the noted line when the state on disk is the one it was noted with (the crash came after the save,
  // maybe before the line); a note whose state is not on disk (the crash came before the save) is cleared.
  virtual std::optional<std::string> noted_act();
};

class JsonFleetState final : public FleetStateStore {
 public:
  // `write_pause` (tests) runs inside each save, between the file's write and its flush.
  explicit JsonFleetState(std::filesystem::path path, FileWritePause write_pause = {})
      : path_(std::move(path)), write_pause_(std::move(write_pause)) {}

  // A missing file gives the empty state; text that does not parse is moved to "<name>.json.bad" (replacing an
  // earlier one), logged, and gives the empty state; a file that exists but cannot be read stops the start.
  Result<domain::fleet::FleetState> load() override;  // FleetStateStore
  // Creates the folder, writes "<name>.json.tmp", flushes it and moves it over the file.
  Result<void> save(const domain::fleet::FleetState& state) override;  // FleetStateStore
  // "<name>.json.act": {"line": the act line, "state": the SHA-256 of the state file's text it goes with}.
  Result<void> note_act(const domain::fleet::FleetState& state, std::string_view line) override;
  void clear_act() override;
  std::optional<std::string> noted_act() override;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path note_path() const;

 private:
  std::filesystem::path path_;
  const FileWritePause write_pause_;
};

}  // namespace tavrel::adapters::fleet
