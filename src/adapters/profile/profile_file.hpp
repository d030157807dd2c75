#pragma once
// The profile file of the hub (the user's and the assistant's names and pictures), as the profile route answers it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/core/json/json.hpp"
#include "support/core/json/record.hpp"

namespace tavrel::adapters::profile {

struct Profile {
  std::string name;
  std::optional<std::string> avatar_url;  // an https:// address; left out when none
};

struct ProfileFile {
  Profile user;                // written flat: "name", "avatar_url"
  std::optional<Profile> bot;  // the assistant
};

inline constexpr std::string_view kDefaultUserName = "나";
inline constexpr std::string_view kDefaultBotName = "클로드";

// The profile file, normalised: names trimmed (an empty one replaced by the default), pictures trimmed and kept
// only when they start with "https://", the bot always present. A missing, unreadable or invalid file gives the
// defaults as a whole. Never fails; reads the file on every call.
ProfileFile load_profile(const std::filesystem::path& path);

// load_profile on the blocking pool.
boost::asio::awaitable<ProfileFile> read_profile(std::filesystem::path path);

}  // namespace tavrel::adapters::profile

template <>
struct tavrel::json::Describe<tavrel::adapters::profile::Profile> {
  using P = tavrel::adapters::profile::Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::tuple{
      json::field("name", &P::name),
      json::field("avatar_url", &P::avatar_url, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::profile::Profile)

template <>
struct tavrel::json::Describe<tavrel::adapters::profile::ProfileFile> {
  using F = tavrel::adapters::profile::ProfileFile;
  static constexpr std::string_view name = "ProfileFile";
  static constexpr auto fields = std::tuple{
      json::field("user", &F::user, json::flatten),
      json::field("bot", &F::bot, json::omit_empty),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::profile::ProfileFile)
