#include "support/core/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "support/core/uuid.hpp"

namespace tavrel {
namespace {

// The detail is "<step> <path>: <the system's text>".
Error io_error(const char* what, const std::filesystem::path& p, int err) {
  return Error::internal("파일을 저장하지 못했어요", std::string(what) + " " + p.string() + ": " + std::strerror(err));
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& tmp) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("write", tmp, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Makes a finished rename durable; a folder that cannot be opened or synced (some file systems refuse) is
// not an error: the file itself is already complete on disk.
void sync_folder(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> write_via(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes,
                       mode_t mode, int create_flags, const FileWritePause& pause) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | create_flags, mode);
  if (fd < 0) return fail(io_error("open", tmp, errno));
  // A temporary file left behind by a crash keeps its old mode through O_TRUNC; set ours.
  Result<void> written = ok();
  if (::fchmod(fd, mode) != 0) written = fail(io_error("chmod", tmp, errno));
  if (written) written = write_all(fd, bytes, tmp);
  if (written && pause) pause(path);
  if (written && ::fsync(fd) != 0) written = fail(io_error("fsync", tmp, errno));
  if (::close(fd) != 0 && written) written = fail(io_error("close", tmp, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(io_error("rename", path, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  sync_folder(path);
  return ok();
}

}  // namespace

Error with_system_reason(const Error& write_failure) {
  Error out = write_failure;
  // The detail ends in the system's text after the last ": " (see io_error).
  const std::size_t at = write_failure.detail.rfind(": ");
  if (at != std::string::npos) out.text += " (" + write_failure.detail.substr(at + 2) + ")";
  return out;
}

std::filesystem::path json_tmp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> write_file_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp,
                               std::string_view bytes, mode_t mode, const FileWritePause& pause) {
  return write_via(path, tmp, bytes, mode, O_TRUNC, pause);
}

Result<void> write_file_unique_tmp(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  std::string suffix = new_uuid_v4();
  suffix.insert(0, 1, '.');
  suffix.append(".tmp");
  tmp += suffix;
  return write_via(path, tmp, bytes, mode, O_EXCL, {});
}

Result<void> write_json_state(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                              const FileWritePause& pause) {
  return write_file_atomic(path, json_tmp_path(path), bytes, mode, pause);
}

}  // namespace tavrel
