#pragma once
// Where the fleet state is kept between runs: the store port of the fleet hub (plain blocking calls, which the
// hub makes on the blocking pool, with a copy of the state and without its lock) and its one implementation over
// fleet-state.json.
#include <filesystem>
#include <memory>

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

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  const FileWritePause write_pause_;
};

}  // namespace tavrel::adapters::fleet
