#include "adapters/profile/profile_file.hpp"

#include <utility>

#include "support/async/blocking.hpp"
#include "support/core/file_read.hpp"
#include "support/core/text.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::profile::Profile)
TAVREL_JSON_DEFINE(tavrel::adapters::profile::ProfileFile)

namespace tavrel::adapters::profile {
namespace {

void normalise(Profile& p, std::string_view default_name) {
  p.name = std::string(text::trim(p.name));
  if (p.name.empty()) p.name = std::string(default_name);
  if (p.avatar_url) {
    std::string url(text::trim(*p.avatar_url));
    if (url.starts_with("https://")) {
      p.avatar_url = std::move(url);
    } else {
      p.avatar_url.reset();
    }
  }
}

}  // namespace

ProfileFile load_profile(const std::filesystem::path& path) {
  ProfileFile out{Profile{std::string(kDefaultUserName), std::nullopt},
                  Profile{std::string(kDefaultBotName), std::nullopt}};
  auto bytes = read_whole_file(path);
  if (!bytes) return out;
  auto read = json::from_json_text<ProfileFile>(*bytes);
  if (!read) return out;
  ProfileFile file = std::move(*read);
  if (!file.bot) file.bot = Profile{std::string(kDefaultBotName), std::nullopt};
  normalise(file.user, kDefaultUserName);
  normalise(*file.bot, kDefaultBotName);
  return file;
}

boost::asio::awaitable<ProfileFile> read_profile(std::filesystem::path path) {
  // NOTE: the job is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto job = [path = std::move(path)] { return load_profile(path); };
  co_return co_await async::on_blocking_pool(std::move(job));
}

}  // namespace tavrel::adapters::profile
