#include "adapters/http/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/http/identity_test_support.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::adapters::token_guard {
namespace {

using tavrel::testing::identity_text;
using tavrel::testing::token_vectors;

TEST(HubIdentityText, ReadsStrictly) {
  const std::string ed = token_vectors().get("issuer").get("issuer_ed25519_key").as_string();
  const std::string ml = token_vectors().get("issuer").get("issuer_mldsa65_key").as_string();
  auto keys = [&](std::string_view ed_key, std::string_view ml_key) {
    return R"({"issuer_ed25519_key":")" + std::string(ed_key) + R"(","issuer_mldsa65_key":")" + std::string(ml_key) +
           R"("})";
  };
  struct Case {
    std::string what;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"keys only", keys(ed, ml), true},
      {"everything",
       identity_text(R"({"tenant":"acme","disconnected_at":5,"revoked_ids":["a"]})",
                     R"(,"office":"강남점","office_code":12)"),
       true},
      {"unknown key", identity_text(std::nullopt, R"(,"offce":"x")"), false},
      {"unknown pairing key", identity_text(R"({"tenant":"acme","revoked":[]})"), false},
      {"pairing without tenant", identity_text(R"({"revoked_ids":[]})"), false},
      {"key given twice", identity_text(std::nullopt, R"(,"office":"a","office":"b")"), false},
      {"Ed25519 key one byte short", keys(ed.substr(0, 42), ml), false},
      {"Ed25519 key padded", keys(ed + "=", ml), false},
      {"ML-DSA-65 key cut", keys(ed, ml.substr(0, 2600)), false},
      {"keys swapped", keys(ml, ed), false},
      {"missing key", R"({"issuer_ed25519_key":")" + ed + R"("})", false},
      {"array form", R"([")" + ed + R"(",")" + ml + R"("])", false},
      {"trailing text", keys(ed, ml) + " x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_hub_identity(c.text).has_value(), c.ok);
  }
  auto full = parse_hub_identity(cases[1].text);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->pairing);
  EXPECT_EQ(full->pairing->tenant, "acme");
  EXPECT_EQ(full->pairing->disconnected_at, 5);
  EXPECT_EQ(full->pairing->revoked_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(full->office, "강남점");
  EXPECT_EQ(full->office_code, 12);
}

class IdentityFile : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(path(), std::ios::binary | std::ios::trunc) << text; }
  std::filesystem::path path() const { return dir.path() / std::string(kIdentityFile); }
  tavrel::testing::TempDir dir;
};

TEST_F(IdentityFile, AbsentIsNoIdentityAndBrokenStopsTheStartNamingTheFile) {
  auto absent = HubIdentityFile::open(path());
  ASSERT_TRUE(absent);
  EXPECT_EQ((*absent)->current(), nullptr);

  write(identity_text(R"({"tenant":"acme"})").substr(0, 100));
  auto broken = HubIdentityFile::open(path());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text.find(path().string()), std::string::npos);
}

TEST_F(IdentityFile, EditsAreTakenLiveAndABrokenEditKeepsTheLastGoodOne) {
  write(identity_text(R"({"tenant":"acme"})"));
  auto file = HubIdentityFile::open(path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(file);
  auto first = (*file)->current();
  ASSERT_TRUE(first && first->pairing);
  EXPECT_TRUE(first->pairing->revoked_ids.empty());

  // A revocation arrives without a restart.
  write(identity_text(R"({"tenant":"acme","revoked_ids":["u-1"]})"));
  auto revoked = (*file)->current();
  ASSERT_TRUE(revoked && revoked->pairing);
  EXPECT_EQ(revoked->pairing->revoked_ids, std::vector<std::string>{"u-1"});

  write("{ not json");
  EXPECT_EQ((*file)->current(), revoked);

  std::filesystem::remove(path());
  EXPECT_EQ((*file)->current(), nullptr);
}

TEST_F(IdentityFile, ChecksTheFileAtMostOncePerInterval) {
  write(identity_text(R"({"tenant":"acme"})"));
  auto file = HubIdentityFile::open(path(), std::chrono::hours(1));
  ASSERT_TRUE(file);
  auto first = (*file)->current();
  write(identity_text(R"({"tenant":"other"})"));
  EXPECT_EQ((*file)->current(), first);
}

}  // namespace
}  // namespace tavrel::adapters::token_guard
