#include "adapters/blobs/fs_blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "support/async/blocking.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::adapters {
namespace {

// The text, which reaches clients, names the stored file only; the folder's path goes to the log alone.
Error io_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error::internal(std::string(what) + " " + path.filename().string() + ": " + std::strerror(err),
                         "path=" + path.string());
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the body into a new file of the incoming folder and renames it over the stored name, so that a failed
// write (a full disk) leaves nothing behind under the name and never cuts an earlier body short. A run killed
// mid-write leaves its file in the incoming folder, which the next start empties.
Result<void> write_file(const std::filesystem::path& incoming, const std::filesystem::path& target,
                        const std::string& body) {
  if (::mkdir(incoming.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error("쓰기 실패", target, errno));
  const auto tmp = incoming / (new_uuid_v4() + ".part");
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644)};
  if (f.fd < 0) return fail(io_error("쓰기 실패", target, errno));
  auto dropped = [&](int err) -> Result<void> {
    if (f.fd >= 0) ::close(std::exchange(f.fd, -1));
    ::unlink(tmp.c_str());
    return fail(io_error("쓰기 실패", target, err));
  };
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(f.fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return dropped(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(std::exchange(f.fd, -1)) != 0) return dropped(errno);
  // A symbolic link planted under the name is refused, as opening it without following would be.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return dropped(ELOOP);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return dropped(errno);
  return ok();
}

// Notes the body of `target` as waiting for its record: an empty file of its name in the notes folder, made
// before the body is put in place, so that every body a crash can leave without its record is noted (short of a
// power cut that keeps the body's rename and loses the note: the body then stays, unreached, as before).
Result<void> note_unsettled(const std::filesystem::path& notes, const std::filesystem::path& target) {
  if (::mkdir(notes.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error("쓰기 실패", target, errno));
  const auto note = notes / target.filename();
  Fd f{::open(note.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd < 0) return fail(io_error("쓰기 실패", target, errno));
  return ok();
}

// The names of the plain files directly in `folder` that a stored name can be.
Result<std::vector<std::string>> plain_names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The incoming and notes folders and anything else no stored name can be (a name begins with its upload's id).
    if (!fs_blobs::valid_name(name) || name.starts_with('.')) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    out.push_back(std::move(name));
  }
  if (ec) return fail(io_error("읽기 실패", folder, ec.value()));
  return out;
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(io_error("읽기 실패", path, errno));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(io_error("읽기 실패", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(io_error("읽기 실패", path, EISDIR));
  std::string body;
  body.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error("읽기 실패", path, errno));
    }
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>{std::move(body)};
}

// A file job whose throw becomes an I/O error, never an exception.
template <class F>
auto safe_job(F job) {
  return [job = std::move(job)]() mutable -> std::invoke_result_t<F&> {
    try {
      return job();
    } catch (const std::exception& e) {
      return fail(Error::internal(e.what()));
    }
  };
}

// Runs a file job on the blocking pool. (Jobs are named before they are handed in; see the note in
// support/async/blocking.hpp.)
template <class F>
auto guarded(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto safe = safe_job(std::move(job));
  co_return co_await async::on_blocking_pool(std::move(safe));
}

// The same for a job that stores a body: a caller cut meanwhile resumes only once the body is in place (or the job
// was dropped before it began), so that what it does on the way out (removing a body left without its record)
// comes after the write.
template <class F>
auto guarded_to_end(F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto safe = safe_job(std::move(job));
  co_return co_await async::on_blocking_pool_to_end(std::move(safe));
}

}  // namespace

namespace fs_blobs {

bool valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace fs_blobs

Result<std::shared_ptr<FsBlobs>> FsBlobs::open(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::internal("blobs 폴더를 만들지 못했다 " + folder.string() + ": " + ec.message()));
  auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) return fail(Error::internal("blobs 폴더 경로를 풀지 못했다 " + folder.string() + ": " + ec.message()));
  const auto incoming = absolute.lexically_normal() / fs_blobs::incoming_folder;
  // Leftovers of a run that was killed mid-download; at start-up no request can be filling one.
  std::filesystem::remove_all(incoming, ec);
  std::filesystem::create_directory(incoming, ec);
  if (ec) return fail(Error::internal("blobs 폴더를 만들지 못했다 " + incoming.string() + ": " + ec.message()));
  return std::shared_ptr<FsBlobs>(new FsBlobs(absolute.lexically_normal()));
}

std::optional<std::filesystem::path> FsBlobs::file_of(std::string_view stored_name) const {
  if (!fs_blobs::valid_name(stored_name)) return std::nullopt;
  std::filesystem::path file = folder_ / std::filesystem::path(std::string(stored_name));
  // A valid name is one plain component, so its file sits directly in the folder; checked again
  // on the path itself so that no rule change above can let a name step out.
  if (file.parent_path() != folder_ || file.filename() != std::filesystem::path(std::string(stored_name))) {
    return std::nullopt;
  }
  return file;
}

boost::asio::awaitable<Result<void>> FsBlobs::put(std::string stored_name, std::string body) {
  auto file = file_of(stored_name);
  if (!file) co_return fail(Error::invalid(std::string(fs_blobs::invalid_name_text)));
  auto job = [incoming = folder_ / fs_blobs::incoming_folder, notes = folder_ / fs_blobs::unsettled_folder,
              file = std::move(*file), body = std::move(body)]() -> Result<void> {
    TAVREL_TRY(note_unsettled(notes, file));
    auto written = write_file(incoming, file, body);
    if (!written) ::unlink((notes / file.filename()).c_str());
    return written;
  };
  co_return co_await guarded_to_end(std::move(job));
}

boost::asio::awaitable<Result<std::optional<std::string>>> FsBlobs::read(std::string stored_name) {
  auto file = file_of(stored_name);
  if (!file) co_return std::optional<std::string>{};
  auto job = [file = std::move(*file)] { return read_file(file); };
  co_return co_await guarded(std::move(job));
}

boost::asio::awaitable<std::optional<std::filesystem::path>> FsBlobs::exists(std::string stored_name) {
  auto file = file_of(stored_name);
  if (!file) co_return std::nullopt;
  auto job = [file = std::move(*file)]() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) return file;
    return std::nullopt;  // missing, not a plain file, or the check failed
  };
  co_return co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<void> FsBlobs::remove(std::string stored_name) {
  auto file = file_of(stored_name);
  if (!file) co_return;
  auto job = [file = std::move(*file), note = folder_ / fs_blobs::unsettled_folder / stored_name] {
    std::error_code ec;
    std::filesystem::remove(file, ec);  // a missing file or a failed removal is not reported
    // The note after the body: a body is never left without its note while it waits for its record.
    if (!ec) std::filesystem::remove(note, ec);
    return 0;
  };
  co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<void> FsBlobs::settle(std::string stored_name) {
  if (!file_of(stored_name)) co_return;
  auto job = [note = folder_ / fs_blobs::unsettled_folder / stored_name] {
    std::error_code ec;
    std::filesystem::remove(note, ec);  // a note left behind is settled again at the next start
    return 0;
  };
  co_await async::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<Result<std::vector<std::string>>> FsBlobs::unsettled() {
  auto job = [notes = folder_ / fs_blobs::unsettled_folder]() -> Result<std::vector<std::string>> {
    std::error_code ec;
    if (!std::filesystem::exists(notes, ec) && !ec) return std::vector<std::string>{};
    return plain_names(notes);
  };
  co_return co_await guarded(std::move(job));
}

boost::asio::awaitable<Result<std::vector<std::string>>> FsBlobs::names() {
  auto job = [folder = folder_] { return plain_names(folder); };
  co_return co_await guarded(std::move(job));
}

boost::asio::awaitable<Result<app::IncomingFile>> FsBlobs::incoming() {
  auto job = [folder = folder_ / fs_blobs::incoming_folder]() -> Result<app::IncomingFile> {
    // Made again should it have gone since the start.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error("쓰기 실패", folder, errno));
    auto file = folder / (new_uuid_v4() + ".part");
    Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return fail(io_error("쓰기 실패", file, errno));
    return app::IncomingFile(std::move(file));
  };
  co_return co_await guarded(std::move(job));
}

boost::asio::awaitable<Result<void>> FsBlobs::adopt(std::string stored_name, app::IncomingFile file) {
  auto target = file_of(stored_name);
  if (!target) co_return fail(Error::invalid(std::string(fs_blobs::invalid_name_text)));
  // Only files this store handed out: anything else may lie on another file system, or be no one's to move.
  if (file.path().parent_path() != folder_ / fs_blobs::incoming_folder) {
    co_return fail(Error::invalid(std::string(fs_blobs::invalid_name_text)));
  }
  auto job = [notes = folder_ / fs_blobs::unsettled_folder, target = std::move(*target),
              file = std::move(file)]() mutable -> Result<void> {
    if (auto noted = note_unsettled(notes, target); !noted) {
      { app::IncomingFile refused = std::move(file); }
      return noted;
    }
    // rename() replaces a link planted under the name instead of following it.
    if (::rename(file.path().c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink((notes / target.filename()).c_str());
      // Removed here, before the answer: the job itself may be let go only after its caller has resumed.
      { app::IncomingFile refused = std::move(file); }
      return fail(io_error("쓰기 실패", target, err));
    }
    (void)file.release();
    return ok();
  };
  co_return co_await guarded_to_end(std::move(job));
}

}  // namespace tavrel::adapters
