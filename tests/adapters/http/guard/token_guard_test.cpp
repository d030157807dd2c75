#include "adapters/http/guard/token_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "domain/fleet/access.hpp"
#include "support/core/crypto.hpp"
#include "support/core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::token_guard {
namespace {

namespace fa = domain::fleet_access;

std::vector<std::string> marks_of(const std::string& token) {
  return {crypto::sha256_hex(token), crypto::sha256_hex(fa::view_token(token, fa::kLegacyViewLabel)),
          crypto::sha256_hex(fa::view_token(token, fa::kViewLabel))};
}

class Marks : public ::testing::Test {
 protected:
  // One start of the hub: the marks it works out from the folder.
  void load_marks(const std::filesystem::path& folder, const std::optional<std::string>& token) {
    marks = TokenMarks::load(folder, token);
  }
  bool is_retired(std::string_view token) const { return marks->is_retired(token); }
  std::string file_text() const { return tavrel::testing::read_file(dir / "token-marks.json"); }
  std::vector<std::string> list(const char* key) const {
    auto v = json::parse(file_text());
    std::vector<std::string> out;
    if (!v) return out;
    for (const auto& item : v->find(key)->as_array()) out.push_back(item.as_string());
    return out;
  }
  tavrel::testing::TempDir temp;
  const std::filesystem::path dir = temp.path() / "marks";  // not there yet
  std::shared_ptr<TokenMarks> marks;
};

TEST_F(Marks, FirstStartWritesThreeCurrentMarksAndNoRetired) {
  load_marks(dir, std::string("first-token-0123456"));
  auto m = marks_of("first-token-0123456");
  EXPECT_EQ(file_text(), "{\n  \"current\": [\n    \"" + m[0] + "\",\n    \"" + m[1] + "\",\n    \"" + m[2] +
                             "\"\n  ],\n  \"retired\": []\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "token-marks.json.tmp"));
}

TEST_F(Marks, ARestartWithTheSameTokenLeavesTheFileAlone) {
  load_marks(dir, std::string("same-token-0123456"));
  auto first = std::filesystem::last_write_time(dir / "token-marks.json");
  std::filesystem::last_write_time(dir / "token-marks.json", first - std::chrono::hours(1));
  load_marks(dir, std::string("same-token-0123456"));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "token-marks.json"), first - std::chrono::hours(1));
}

TEST_F(Marks, AChangedTokenRetiresTheOldMarksAndAReturnUnretiresThem) {
  const std::string a = "token-aaaaaaaaaaaa";
  const std::string b = "token-bbbbbbbbbbbb";
  load_marks(dir, a);
  load_marks(dir, b);
  EXPECT_EQ(list("current"), marks_of(b));
  EXPECT_EQ(list("retired"), marks_of(a));
  EXPECT_TRUE(is_retired(a));
  EXPECT_TRUE(is_retired(fa::view_token(a, fa::kViewLabel)));
  EXPECT_TRUE(is_retired(fa::view_token(a, fa::kLegacyViewLabel)));
  EXPECT_FALSE(is_retired(b));

  load_marks(dir, std::nullopt);  // token removed
  EXPECT_TRUE(list("current").empty());
  auto both = marks_of(a);
  for (const auto& m : marks_of(b)) both.push_back(m);
  EXPECT_EQ(list("retired"), both);

  load_marks(dir, a);  // going back to an earlier token
  EXPECT_EQ(list("retired"), marks_of(b));
  EXPECT_FALSE(is_retired(a));
}

TEST_F(Marks, KeepsTheNewestFortyRetiredMarks) {
  std::vector<std::string> all;
  for (int i = 0; i <= 14; ++i) {
    std::string token = "rotating-token-" + std::to_string(100 + i);
    load_marks(dir, token);
    if (i < 14) {
      for (const auto& m : marks_of(token)) all.push_back(m);
    }
  }
  ASSERT_EQ(all.size(), 42u);
  EXPECT_EQ(list("retired"), std::vector<std::string>(all.begin() + 2, all.end()));
}

TEST_F(Marks, ShortTokensAreNeverRetiredAndBrokenFilesAreReplaced) {
  const std::string short_token = "fifteen-bytes-0";  // 15 bytes
  ASSERT_EQ(short_token.size(), 15u);
  load_marks(dir, short_token);
  load_marks(dir, std::string("another-token-01234"));
  EXPECT_EQ(list("retired"), marks_of(short_token));
  EXPECT_FALSE(is_retired(short_token));

  std::ofstream(dir / "token-marks.json") << "{not json";
  load_marks(dir, std::string("another-token-01234"));
  EXPECT_EQ(list("current"), marks_of("another-token-01234"));
  EXPECT_TRUE(list("retired").empty());
}

TEST(RefusalCounters, CountAndKeepTheFirst64CharactersOfTheAddress) {
  TokenMarks marks;
  auto before = marks.refusal_stats();
  marks.note_refusal(RefusalKind::retired_token, std::string(100, '7'));
  marks.note_refusal(RefusalKind::tunnel_master, "가" + std::string(99, 'x'));
  auto after = marks.refusal_stats();
  EXPECT_EQ(after.retired_token, before.retired_token + 1);
  EXPECT_EQ(after.tunnel_master, before.tunnel_master + 1);
  EXPECT_EQ(after.last_address, "가" + std::string(63, 'x'));
}

}  // namespace
}  // namespace tavrel::adapters::token_guard
