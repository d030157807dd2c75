#include "adapters/starter/catalog.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters {
namespace {

using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view kWarn = "데이터 폴더의 starter.json 을 못 읽어 기본판을 쓴다";

struct LoadCase {
  std::string what;
  std::optional<std::string> file;  // the bytes of starter.json; none: no file
  bool folder = false;              // starter.json is a folder
  std::string warned;               // a text the WARN line holds; empty: no WARN
};

class StarterLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(StarterLoad, FallsBackToTheBuiltInCatalog) {
  const auto& c = GetParam();
  TempDir dir;
  if (c.folder) std::filesystem::create_directory(dir / "starter.json");
  if (c.file) testing::write_file(dir / "starter.json", *c.file);
  LogCapture logs;
  EXPECT_EQ(starter::load(dir.path()), domain::Starter::builtin());
  const auto warned = logs.matching(kWarn);
  if (c.warned.empty()) {
    EXPECT_TRUE(warned.empty()) << warned.front();
  } else {
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned.front().find(c.warned), std::string::npos) << warned.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StarterLoad,
    ::testing::Values(LoadCase{"missing", std::nullopt, false, ""}, LoadCase{"folder", std::nullopt, true, ""},
                      LoadCase{"not_utf8", std::string("{\"personas\":[{\"id\":\"\xff\"}]}"), false, ""},
                      LoadCase{"empty", std::string(), false, "error="},
                      LoadCase{"trailing_text", std::string(R"({"personas":[{"id":"p","label":"P","channels":[]}]} x)"),
                               false, "trailing characters"},
                      LoadCase{"empty_personas", std::string(R"({"personas":[]})"), false, "업종(personas)이 비어 있다"},
                      LoadCase{"null_emoji",
                               std::string(R"({"personas":[{"id":"p","label":"P","channels":[],"emoji":null}]})"),
                               false, "invalid type: null"}),
    [](const auto& info) { return info.param.what; });

TEST(StarterLoadFile, AValidFileReplacesTheCatalogWholeAndIsReadAgainEachTime) {
  TempDir dir;
  LogCapture logs;
  EXPECT_EQ(starter::load(std::nullopt), domain::Starter::builtin());
  testing::write_file(dir / "starter.json", R"({"personas":[{"id":"p","label":"P","channels":[]}]})");
  const auto minimal = starter::load(dir.path());
  EXPECT_TRUE(minimal.office_fields.empty());
  ASSERT_EQ(minimal.personas.size(), 1u);
  EXPECT_EQ(minimal.personas[0].id, "p");
  EXPECT_TRUE(minimal.personas[0].emoji.empty());
  std::filesystem::remove(dir / "starter.json");
  EXPECT_EQ(starter::load(dir.path()), domain::Starter::builtin());
  EXPECT_EQ(logs.count(kWarn), 0u);
}

TEST(LoadBrowse, UsesTheFileOnlyWhenItsCategoriesAreAnArray) {
  TempDir dir;
  const auto builtin = starter::load_browse(std::nullopt);
  ASSERT_EQ(builtin.get("categories").as_array().size(), 14u);
  EXPECT_EQ(starter::load_browse(dir.path()), builtin);
  for (std::string bad : {"not json", R"({"note":"x"})", R"({"categories":{"key":"a"}})", "[]"}) {
    testing::write_file(dir / "browse.json", bad);
    EXPECT_EQ(starter::load_browse(dir.path()), builtin) << bad;
  }
  testing::write_file(dir / "browse.json", R"({"categories":[]})");
  EXPECT_EQ(starter::load_browse(dir.path()).get("categories"), json::Value::array());
}

}  // namespace
}  // namespace tavrel::adapters
