#include "adapters/fleet/state_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/core/atomic_file.hpp"
#include "support/core/crypto.hpp"
#include "support/core/file_read.hpp"
#include "support/core/json/json.hpp"
#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::fleet {
namespace {

constexpr std::string_view kTarget = "tavrel_server::adapters::json_fleet_state";

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext) {
  auto out = path;
  out.replace_extension(ext);
  return out;
}

}  // namespace

Result<domain::fleet::FleetState> JsonFleetState::load() {
  std::error_code ec;
  auto status = std::filesystem::status(path_, ec);
  if (status.type() == std::filesystem::file_type::not_found) return domain::fleet::FleetState{};
  errno = 0;
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  if (!in || in.bad() || ec || status.type() != std::filesystem::file_type::regular) {
    const int err = errno;
    return fail(Error::internal("fleet 상태 파일을 읽지 못했습니다(" + std::string(err ? std::strerror(err) : "읽기 실패") +
                           "): " + path_.string()));
  }
  std::string text = buf.str();
  if (!text::valid_utf8(text)) {
    return fail(Error::internal("fleet 상태 파일을 UTF-8 글로 읽지 못했습니다: " + path_.string()));
  }
  auto read = domain::fleet::read_state(text);
  if (read) return std::move(*read);
  std::error_code mv;
  std::filesystem::rename(path_, with_extension(path_, "json.bad"), mv);
  log::error(kTarget, "fleet 상태 파일이 깨져 비운 채로 뜬다",
             {{"path", path_.string()}, {"error", read.error().text()}});
  return domain::fleet::FleetState{};
}

Result<void> JsonFleetState::save(const domain::fleet::FleetState& state) {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return fail(Error::internal(ec.message()));
  }
  return write_json_state(path_, domain::fleet::write_state(state), 0600, write_pause_);
}

Result<void> FleetStateStore::note_act(const domain::fleet::FleetState&, std::string_view) { return ok(); }
void FleetStateStore::clear_act() {}
std::optional<std::string> FleetStateStore::noted_act() { return std::nullopt; }

std::filesystem::path JsonFleetState::note_path() const { return with_extension(path_, "json.act"); }

Result<void> JsonFleetState::note_act(const domain::fleet::FleetState& state, std::string_view line) {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return fail(Error::internal(ec.message()));
  }
  json::Value note = json::Value::object(
      {{"line", json::Value(line)}, {"state", json::Value(crypto::sha256_hex(domain::fleet::write_state(state)))}});
  return write_json_state(note_path(), json::write(note));
}

void JsonFleetState::clear_act() {
  std::error_code ec;
  std::filesystem::remove(note_path(), ec);  // none there: nothing to clear
}

std::optional<std::string> JsonFleetState::noted_act() {
  auto text = read_whole_file(note_path());
  if (!text) return std::nullopt;
  auto note = json::parse(*text);
  auto state = read_whole_file(path_);
  if (note && note->is_object() && state && crypto::sha256_hex(*state) == note->text_member("state")) {
    std::string line = note->text_member("line");
    if (!line.empty()) return line;
  }
  // The state on disk is not the noted one: that change was never kept, and its line never belongs in the logs.
  clear_act();
  return std::nullopt;
}

}  // namespace tavrel::adapters::fleet
