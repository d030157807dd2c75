#include "adapters/context/file_view.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapters/context/path_guard.hpp"
#include "adapters/context/head.hpp"
#include "support/core/text.hpp"

namespace tavrel::adapters::context {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 12> kTextExtensions{"md", "sh",  "py",   "js",   "ts",   "rs",
                                                           "kt", "txt", "yml", "json", "toml", "yaml"};

Error refused(std::string_view text) { return Error::forbidden(std::string(text)); }
Error os_error(int err) { return Error::forbidden(std::error_code(err, std::system_category()).message()); }

// Reads from the descriptor until its end or until max bytes are in.
Result<std::string> read_up_to(int fd, std::size_t max) {
  std::string out(max, '\0');
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ShownPath> open_shown(std::string_view requested, const std::vector<fs::path>& roots) {
  auto resolved = resolve_request(requested);
  if (!resolved) return fail(refused(kNotHere));
  if (!may_show(*resolved, roots)) return fail(refused(kNotHere));

  // The resolved path holds no link, so a link found at its end now was swapped in after the check.
  Descriptor fd(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // A socket cannot be opened at all: it is still something that is not a file.
    const int err = errno;
    struct stat st {};
    if (::stat(resolved->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(refused(kNotAFile));
    }
    return fail(os_error(err));
  }
  // A folder on the way swapped for a link is caught here: the descriptor's own path must still be shown.
  auto opened = descriptor_path(fd.get());
  if (!opened || !may_show(*opened, roots)) return fail(refused(kNotHere));
  return ShownPath{std::move(*resolved), std::move(fd)};
}

Result<OpenedFile> open_file(const ContextSettings& settings, std::string_view requested) {
  auto shown = open_shown(requested, allowed_roots(settings));
  if (!shown) return fail(shown.error());
  const Descriptor& fd = shown->fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(refused(kNotAFile));

  auto bytes = read_up_to(fd.get(), kViewLimit + 1);
  if (!bytes) return fail(bytes.error());
  const bool truncated = bytes->size() > kViewLimit;
  std::string text = text::to_valid_utf8(std::string_view(*bytes).substr(0, kViewLimit));
  if (text.find('\0') != std::string::npos) return fail(refused(kNotText));
  return OpenedFile{std::move(shown->path), std::move(text), truncated, static_cast<std::uint64_t>(st.st_size)};
}

std::vector<Sibling> siblings(const fs::path& path, const std::vector<fs::path>& roots) {
  std::vector<Sibling> out;
  fs::path folder = path.parent_path();
  if (folder.empty()) return out;
  for (const auto& entry : fs_context::list_folder(folder, kMaxSiblingScan)) {
    if (entry == path || !is_text_name(entry) || is_credential(entry)) continue;
    // A link is listed only when what it points at could be opened here itself.
    std::error_code ec;
    const fs::path target = fs::canonical(entry, ec);
    if (ec || !may_show(target, roots)) continue;
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({fs_context::path_text(entry), static_cast<std::uint64_t>(st.st_size)});
    if (out.size() == kMaxSiblings) break;
  }
  std::sort(out.begin(), out.end(),
            [](const Sibling& a, const Sibling& b) { return std::tie(a.path, a.bytes) < std::tie(b.path, b.bytes); });
  return out;
}

bool is_text_name(const fs::path& path) {
  const std::string ext = path.extension().native();
  if (ext.size() < 2) return false;
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), std::string_view(ext).substr(1)) !=
         kTextExtensions.end();
}

}  // namespace tavrel::adapters::context
