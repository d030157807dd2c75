// The profile file as the profile route answers it: normalised, or the defaults as a whole.
#include "adapters/profile/profile_file.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavrel::adapters::profile {
namespace {

TEST(ProfileFile, NormalisesOrFallsBackAsAWhole) {
  testing::TempDir dir;
  auto write = [&](const std::string& text) {
    auto p = dir / "profile.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  constexpr auto kDefaults = R"({"name":"나","bot":{"name":"클로드"}})";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, kDefaults},
      {"trimmed name, default bot", R"({"name":"  민지  "})", R"({"name":"민지","bot":{"name":"클로드"}})"},
      {"bot without name invalidates everything", R"({"name":"민지","bot":{}})", kDefaults},
      {"top level without name", R"({"bot":{"name":"비서"}})", kDefaults},
      {"spaces only become the default", R"({"name":"   ","bot":{"name":" "}})", kDefaults},
      {"plain http picture dropped, https kept trimmed",
       R"({"name":"a","avatar_url":"http://x/p.png","bot":{"name":"b","avatar_url":"  https://x/b.png"}})",
       R"({"name":"a","bot":{"name":"b","avatar_url":"https://x/b.png"}})"},
      {"bare https:// is kept", R"({"name":"a","avatar_url":"https://"})",
       R"({"name":"a","avatar_url":"https://","bot":{"name":"클로드"}})"},
      {"a key given twice", R"({"name":"a","name":"b"})", kDefaults},
      {"trailing text", R"({"name":"a"} x)", kDefaults},
      {"unknown keys ignored", R"({"theme":"dark","name":"a"})", R"({"name":"a","bot":{"name":"클로드"}})"},
      {"not JSON", "name=a", kDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "profile.json");
    auto path = c.file ? write(*c.file) : dir / "profile.json";
    EXPECT_EQ(json::to_json_text(load_profile(path)), c.answer);
  }
}

}  // namespace
}  // namespace tavrel::adapters::profile
