#include "domain/marks/composer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::domain::composer {
namespace {

json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The definition's outcome as one text: the stored JSON, or "!" and the user text.
std::string outcome(const json::Value& value) {
  auto r = validate_definition(value);
  return r ? json::write(*r) : "!" + r.error();
}

std::string chips_doc(std::string_view chips) { return R"({"chips":[)" + std::string(chips) + "]}"; }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// n text chips "c0", "c1" … as sent and as stored.
std::string text_chips(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"({"id":"c)") + std::to_string(i) + R"(","kind":"text","label":"l","header":"h"})";
  return out;
}
std::string text_chips_out(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"({"header":"h","id":"c)") + std::to_string(i) +
           R"(","kind":"text","label":"l","scope":"thread"})";
  return out;
}

constexpr std::string_view kEffortOut =
    R"({"default":"low","id":"effort","kind":"cycle","scope":"device","values":["low","medium","high","xhigh","max"]})";

TEST(ComposerBuiltin, IsTheFiveChipsAndPassesItsOwnChecks) {
  const std::string text = json::write(builtin());
  EXPECT_TRUE(text.starts_with(
      R"({"chips":[{"id":"fable","kind":"toggle","label":"페이블","label_en":"Fable","scope":"thread"},)" +
      std::string(kEffortOut)))
      << text;
  EXPECT_TRUE(text.ends_with(R"(],"v":1})")) << text;
  EXPECT_EQ(validate_definition(builtin()), builtin());
}

TEST(ComposerLoad, FallsBackToTheBuiltInSilently) {
  for (std::optional<std::string> stored : {std::optional<std::string>(), std::optional<std::string>("{"),
                                            std::optional<std::string>("[]"), std::optional<std::string>(R"({"chips":{}})"),
                                            std::optional<std::string>(R"({"chips":[]} x)")}) {
    EXPECT_EQ(load(stored), builtin()) << stored.value_or("(none)");
  }
  EXPECT_EQ(json::write(load(R"({"v":7,"x":1,"chips":[]})")), R"({"chips":[],"v":1})");
  // A stored definition is normalised on every load.
  EXPECT_EQ(json::write(load(R"({"chips":[{"id":"corvessa","label":"코르베사"}]})")),
            R"({"chips":[{"id":"corvessa","kind":"toggle","label":"타브렐","scope":"device"}],"v":1})");
}

struct DefinitionCase {
  const char* what;
  std::string input;
  std::string expected;  // the stored JSON, or "!" and the user text
};

class Definition : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(Definition, ChecksAndNormalises) { EXPECT_EQ(outcome(doc(GetParam().input)), GetParam().expected) << GetParam().what; }

const std::string kNote = R"({"id":"note","kind":"text","label":"메모","header":"요약해 줘"})";
const std::string kNoteOut = R"({"header":"요약해 줘","id":"note","kind":"text","label":"메모","scope":"thread"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, Definition,
    ::testing::Values(
        DefinitionCase{"no chips key", R"({"v":1})", "!chips 는 배열이어야 해요"},
        DefinitionCase{"not an object", R"([1])", "!chips 는 배열이어야 해요"},
        DefinitionCase{"24 chips", chips_doc(text_chips(24)), R"({"chips":[)" + text_chips_out(24) + R"(],"v":1})"},
        DefinitionCase{"25 chips fail before any chip is looked at", chips_doc(repeat("1,", 24) + "1"),
                       "!칩은 24개까지 둘 수 있어요"},
        DefinitionCase{"a chip that is no object", chips_doc("1"), "!칩은 객체여야 해요"},
        DefinitionCase{"32-byte id", chips_doc(R"({"id":")" + repeat("a", 32) + R"(","kind":"text","label":"x","header":"h"})"),
                       R"({"chips":[{"header":"h","id":")" + repeat("a", 32) +
                           R"(","kind":"text","label":"x","scope":"thread"}],"v":1})"},
        DefinitionCase{"33-byte id", chips_doc(R"({"id":")" + repeat("a", 33) + R"("})"),
                       "!칩 id 는 영소문자, 숫자, - 로 32자까지 쓸 수 있어요: `" + repeat("a", 33) + "`"},
        DefinitionCase{"capital in the id", chips_doc(R"({"id":"Goal"})"),
                       "!칩 id 는 영소문자, 숫자, - 로 32자까지 쓸 수 있어요: `Goal`"},
        DefinitionCase{"underscore in the id", chips_doc(R"({"id":"my_chip"})"),
                       "!칩 id 는 영소문자, 숫자, - 로 32자까지 쓸 수 있어요: `my_chip`"},
        DefinitionCase{"id not a text", chips_doc(R"({"id":7})"), "!칩 id 는 영소문자, 숫자, - 로 32자까지 쓸 수 있어요: ``"},
        DefinitionCase{"repeated id", chips_doc(R"({"id":"goal","label":"골"},{"id":"goal","label":"골"})"),
                       "!칩 id 가 겹쳐요: goal"},
        DefinitionCase{"toggle needs its label", chips_doc(R"({"id":"fable"})"), "!fable 칩에 label 이 없어요"},
        DefinitionCase{"effort alone gets every level", chips_doc(R"({"id":"effort"})"),
                       R"({"chips":[)" + std::string(kEffortOut) + R"(],"v":1})"},
        DefinitionCase{"effort defaults to its first level", chips_doc(R"({"id":"effort","values":["max","high"]})"),
                       R"({"chips":[{"default":"max","id":"effort","kind":"cycle","scope":"device","values":["max","high"]}],"v":1})"},
        DefinitionCase{"repeated levels are kept", chips_doc(R"({"id":"effort","values":["high","high"]})"),
                       R"({"chips":[{"default":"high","id":"effort","kind":"cycle","scope":"device","values":["high","high"]}],"v":1})"},
        DefinitionCase{"levels that are no text are dropped",
                       chips_doc(R"({"id":"effort","values":["high",3,"max"],"default":"max"})"),
                       R"({"chips":[{"default":"max","id":"effort","kind":"cycle","scope":"device","values":["high","max"]}],"v":1})"},
        DefinitionCase{"no levels", chips_doc(R"({"id":"effort","values":[]})"),
                       "!effort 칩의 values 는 low, medium, high, xhigh, max 안에서 골라 주세요"},
        DefinitionCase{"a level in capitals", chips_doc(R"({"id":"effort","values":["HIGH"]})"),
                       "!effort 칩의 values 는 low, medium, high, xhigh, max 안에서 골라 주세요"},
        DefinitionCase{"default outside the levels", chips_doc(R"({"id":"effort","values":["low"],"default":"max"})"),
                       "!effort 칩의 default 가 values 에 없어요"},
        DefinitionCase{"built-in chip of another kind", chips_doc(R"({"id":"chrome","kind":"toggle","label":"크롬"})"),
                       "!chrome 칩은 pick 종류예요"},
        DefinitionCase{"built-in scope is fixed", chips_doc(R"({"id":"chrome","kind":"pick","label":"크롬","scope":"device"})"),
                       R"({"chips":[{"id":"chrome","kind":"pick","label":"크롬","scope":"thread"}],"v":1})"},
        // The hint names the ids that exist, so following it never leads back here.
        DefinitionCase{"user chip of another kind", chips_doc(R"({"id":"note","kind":"toggle","label":"메모"})"),
                       "!toggle 는 내장 칩(fable, effort, goal, corvessa, chrome)만 쓸 수 있어요. 새 칩은 text 로 만들어 주세요"},
        DefinitionCase{"user chip without a kind", chips_doc(R"({"id":"note","label":"메모","header":"x"})"),
                       "! 는 내장 칩(fable, effort, goal, corvessa, chrome)만 쓸 수 있어요. 새 칩은 text 로 만들어 주세요"},
        DefinitionCase{"text chip, unknown keys kept", chips_doc(R"({"id":"note","kind":"text","label":"메모","header":"요약해 줘","x":[1]})"),
                       R"({"chips":[{"header":"요약해 줘","id":"note","kind":"text","label":"메모","scope":"thread","x":[1]}],"v":1})"},
        DefinitionCase{"text chip on the device", chips_doc(R"({"id":"n","kind":"text","label":"메모","header":"h","scope":"device"})"),
                       R"({"chips":[{"header":"h","id":"n","kind":"text","label":"메모","scope":"device"}],"v":1})"},
        DefinitionCase{"header of 200 characters",
                       chips_doc(R"({"id":"n","kind":"text","label":"l","header":")" + repeat("가", 200) + R"("})"),
                       R"({"chips":[{"header":")" + repeat("가", 200) + R"(","id":"n","kind":"text","label":"l","scope":"thread"}],"v":1})"},
        DefinitionCase{"header of 201 characters",
                       chips_doc(R"({"id":"n","kind":"text","label":"l","header":")" + repeat("가", 201) + R"("})"),
                       "!n 칩의 header 는 한 줄 200자까지 쓸 수 있어요"},
        DefinitionCase{"empty header", chips_doc(R"({"id":"n","kind":"text","label":"l","header":""})"),
                       "!n 칩의 header 는 한 줄 200자까지 쓸 수 있어요"},
        DefinitionCase{"header with a line feed", chips_doc(R"({"id":"n","kind":"text","label":"l","header":"a\nb"})"),
                       "!n 칩의 header 는 한 줄 200자까지 쓸 수 있어요"},
        DefinitionCase{"unknown scope", chips_doc(R"({"id":"n","kind":"text","label":"l","header":"h","scope":"all"})"),
                       "!scope 는 thread 나 device 여야 해요: all"},
        DefinitionCase{"label of 12 syllables", chips_doc(R"({"id":"goal","label":")" + repeat("골", 12) + R"("})"),
                       R"({"chips":[{"id":"goal","kind":"toggle","label":")" + repeat("골", 12) + R"(","scope":"device"}],"v":1})"},
        DefinitionCase{"label of 13 syllables", chips_doc(R"({"id":"goal","label":")" + repeat("골", 13) + R"("})"),
                       "!goal 칩의 label 는 한 줄 12자까지 쓸 수 있어요"},
        DefinitionCase{"label with a tab", chips_doc(R"({"id":"goal","label":"a\tb"})"), "!goal 칩의 label 는 한 줄 12자까지 쓸 수 있어요"},
        DefinitionCase{"empty English label", chips_doc(R"({"id":"goal","label":"골","label_en":""})"),
                       "!goal 칩의 label_en 는 한 줄 12자까지 쓸 수 있어요"},
        DefinitionCase{"old product name relabelled", chips_doc(R"({"id":"corvessa","label":"코르베사","label_en":"Corvessa"})"),
                       R"({"chips":[{"id":"corvessa","kind":"toggle","label":"타브렐","label_en":"Tavrel","scope":"device"}],"v":1})"},
        DefinitionCase{"other labels of that chip stay", chips_doc(R"({"id":"corvessa","label":"코르베사!","label_en":"corvessa"})"),
                       R"({"chips":[{"id":"corvessa","kind":"toggle","label":"코르베사!","label_en":"corvessa","scope":"device"}],"v":1})"},
        DefinitionCase{"first failing chip decides", chips_doc(kNote + R"(,{"id":"x"},{"id":"Bad"})"),
                       "! 는 내장 칩(fable, effort, goal, corvessa, chrome)만 쓸 수 있어요. 새 칩은 text 로 만들어 주세요"},
        DefinitionCase{"top-level keys other than chips go", R"({"v":7,"x":1,"chips":[)" + kNote + "]}",
                       R"({"chips":[)" + kNoteOut + R"(],"v":1})"}));

TEST(Definition, SizeIsMeasuredOnTheCompactText) {
  // {"chips":[],"pad":"…"} is 21 bytes around the padding.
  const auto sized = [](std::size_t total) {
    return json::Value::object({{"chips", json::Value::array()}, {"pad", std::string(total - 21, 'x')}});
  };
  ASSERT_EQ(json::write(sized(65'536)).size(), 65'536u);
  EXPECT_EQ(outcome(sized(65'536)), R"({"chips":[],"v":1})");
  EXPECT_EQ(outcome(sized(65'537)), "!정의는 64KB 까지 쓸 수 있어요");
}

struct ChangeCase {
  const char* what;
  std::string input;
  std::string error;  // empty: accepted
};

class ChipChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChipChange, IsChecked) {
  auto r = validate_chip_state(doc(GetParam().input));
  EXPECT_EQ(r ? std::string() : r.error(), GetParam().error) << GetParam().what;
}

std::string many_changes(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":true";
  return out + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChipChange,
    ::testing::Values(ChangeCase{"an array", "[]", "칩 상태는 {id: 값} 객체여야 해요"},
                      ChangeCase{"empty", "{}", "바꿀 칩이 없어요"},
                      ChangeCase{"24 entries", many_changes(24), ""},
                      ChangeCase{"25 entries", many_changes(25), "한 번에 24개까지 바꿀 수 있어요"},
                      ChangeCase{"capital id", R"({"Goal":true})", "칩 id 가 맞지 않아요: `Goal`"},
                      ChangeCase{"underscore", R"({"_at":1})", "칩 id 가 맞지 않아요: `_at`"},
                      ChangeCase{"empty id", R"({"":true})", "칩 id 가 맞지 않아요: ``"},
                      ChangeCase{"32-character id", "{\"" + repeat("a", 32) + "\":true}", ""},
                      ChangeCase{"33-character id", "{\"" + repeat("a", 33) + "\":true}",
                                 "칩 id 가 맞지 않아요: `" + repeat("a", 33) + "`"},
                      ChangeCase{"number value", R"({"goal":1})", "goal 값은 참거짓이나 128자 이하 글이어야 해요"},
                      ChangeCase{"null and empty text", R"({"goal":null,"note":""})", ""},
                      ChangeCase{"128 characters", R"({"note":")" + repeat("가", 128) + R"("})", ""},
                      ChangeCase{"129 characters", R"({"note":")" + repeat("가", 129) + R"("})",
                                 "note 값은 참거짓이나 128자 이하 글이어야 해요"},
                      ChangeCase{"line feed", R"({"note":"a\nb"})", "note 값은 참거짓이나 128자 이하 글이어야 해요"},
                      ChangeCase{"C1 control", R"({"note":"a\u0085"})", "note 값은 참거짓이나 128자 이하 글이어야 해요"},
                      ChangeCase{"first bad key in key order decides", R"({"b":1,"A":true})", "칩 id 가 맞지 않아요: `A`"}));

json::Object change(std::string_view text) { return doc(text).as_object(); }

TEST(MergeChipState, SetsStampsAndClears) {
  auto first = merge_chip_state(json::Value(), "T", change(R"({"goal":true})"), 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(json::write(*first), R"({"T":{"_at":5,"goal":true}})");
  // The same value again is no change: "_at" does not move.
  EXPECT_EQ(merge_chip_state(*first, "T", change(R"({"goal":true})"), 9), std::nullopt);
  EXPECT_EQ(merge_chip_state(*first, "T", change(R"({"fable":null})"), 9), std::nullopt);
  auto second = merge_chip_state(*first, "T", change(R"({"note":"짧게"})"), 9);
  ASSERT_TRUE(second);
  EXPECT_EQ(json::write(*second), R"({"T":{"_at":9,"goal":true,"note":"짧게"}})");
  auto cleared = merge_chip_state(*second, "T", change(R"({"goal":null,"note":null})"), 12);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(json::write(*cleared), "{}");
}

TEST(MergeChipState, AStateThatIsNoObjectStartsEmpty) {
  auto merged = merge_chip_state(doc("[1,2]"), "T", change(R"({"goal":false})"), 3);
  ASSERT_TRUE(merged);
  EXPECT_EQ(json::write(*merged), R"({"T":{"_at":3,"goal":false}})");
  auto replaced = merge_chip_state(doc(R"({"T":"x","U":{"a":true,"_at":1}})"), "T", change(R"({"a":true})"), 4);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(json::write(*replaced), R"({"T":{"_at":4,"a":true},"U":{"_at":1,"a":true}})");
}

// A state of 400 threads "t000".."t399" stamped 1000 + i, with one entry replaced.
json::Value full_state(std::string_view replaced_id, json::Value replaced) {
  json::Object state;
  for (int i = 0; i < 400; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "t%03d", i);
    state.emplace(id, json::Value::object({{"a", true}, {"_at", 1000 + i}}));
  }
  state.insert_or_assign(std::string(replaced_id), std::move(replaced));
  return json::Value(std::move(state));
}

struct EvictCase {
  const char* what;
  json::Value odd_entry;   // replaces "t200"
  std::string evicted;     // the thread gone after a 401st arrives
};

class Eviction : public ::testing::TestWithParam<EvictCase> {};

TEST_P(Eviction, OldestStampGoesFirst) {
  auto merged = merge_chip_state(full_state("t200", GetParam().odd_entry), "z-new", change(R"({"a":true})"), 5000);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->size(), 400u);
  EXPECT_TRUE(merged->contains("z-new"));
  EXPECT_FALSE(merged->contains(GetParam().evicted)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Eviction,
    ::testing::Values(
        EvictCase{"all stamped: the smallest", json::Value::object({{"a", true}, {"_at", 1200}}), "t000"},
        EvictCase{"no stamp counts as 0", json::Value::object({{"a", true}}), "t200"},
        EvictCase{"a negative stamp counts as itself", json::Value::object({{"a", true}, {"_at", -5}}), "t200"},
        EvictCase{"above the signed range counts as 0",
                  json::Value::object({{"a", true}, {"_at", 18446744073709551615ull}}), "t200"},
        EvictCase{"a float counts as 0", json::Value::object({{"a", true}, {"_at", 3000.5}}), "t200"},
        EvictCase{"equal stamps: the first thread id", json::Value::object({{"a", true}, {"_at", 1000}}), "t000"}));

TEST(Eviction, TiesBetweenUnstampedGoByThreadId) {
  json::Object state{{"b", json::Value::object({{"a", true}})}, {"a", json::Value::object({{"a", true}})},
                     {"c", json::Value::object({{"_at", -1}})}};
  EXPECT_EQ(oldest_by_at(state)->first, "c");
  state.erase("c");
  EXPECT_EQ(oldest_by_at(state)->first, "a");
}

}  // namespace
}  // namespace tavrel::domain::composer
