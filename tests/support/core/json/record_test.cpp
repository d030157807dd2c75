#include "support/core/json/record.hpp"
#include "support/core/json/value_text.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Small records standing in for the hub's own; declared here as a record owner would.
namespace fixture {

struct Spot {
  double lat = 0;
  double lon = 0;
  std::optional<double> accuracy_m;
  std::optional<std::string> label;
};

struct Note {
  std::string text;
  std::vector<std::string> tags;
  std::optional<Spot> spot;
  bool queue = false;
  std::optional<std::string> client_id;
};

enum class Swipe { right, left, up, down, instruct };
enum class Level { low = 10, high = 20 };

struct SwipeBody {
  Swipe dir = Swipe::right;
  std::optional<std::uint64_t> option;
  std::optional<Level> level;
};

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
};

struct TermOpen {
  std::string kind;
  std::optional<std::string> cwd;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::optional<std::string> title;
};

struct Onboarding {
  std::string persona;
  tavrel::json::Value office;
  bool samples = true;
  std::uint64_t wait_s = 0;
  std::map<std::string, tavrel::json::Value> attrs;
};

// Shaped like domain::Patch: absent keeps, null clears, a value sets.
template <class T>
struct Patch {
  enum class Kind { keep, clear, set };
  Kind kind = Kind::keep;
  T value{};
};

struct Marks {
  std::optional<bool> archived;
  Patch<std::string> channel;
  Patch<std::int64_t> read_at_ms;
};

struct Sample {
  float f = 0;
  std::optional<float> g;
};

struct Batch {
  std::vector<Spot> spots;
};

}  // namespace fixture

using namespace std::string_view_literals;
namespace json = tavrel::json;

template <>
struct tavrel::json::Describe<fixture::Spot> {
  static constexpr std::string_view name = "Spot";
  static constexpr auto fields = std::tuple{
      json::field("lat", &fixture::Spot::lat),
      json::field("lon", &fixture::Spot::lon),
      json::field("accuracy_m", &fixture::Spot::accuracy_m, json::omit_empty),
      json::field("label", &fixture::Spot::label),
  };
};
TAVREL_JSON_DECLARE(fixture::Spot)
TAVREL_JSON_DEFINE(fixture::Spot)

template <>
struct tavrel::json::Describe<fixture::Note> {
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = std::tuple{
      json::field("text", &fixture::Note::text),
      json::field("tags", &fixture::Note::tags, json::with_default),
      json::field("spot", &fixture::Note::spot, json::omit_empty),
      json::field("queue", &fixture::Note::queue, json::with_default),
      json::field("client_id", &fixture::Note::client_id, json::omit_empty),
  };
};
TAVREL_JSON_DEFINE(fixture::Note)

template <>
struct tavrel::json::Describe<fixture::Swipe> {
  static constexpr std::string_view name = "Swipe";
  static constexpr std::string_view words[] = {"right", "left", "up", "down", "instruct"};
};

template <>
struct tavrel::json::Describe<fixture::Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::pair<fixture::Level, std::string_view> words[] = {{fixture::Level::low, "low"},
                                                                          {fixture::Level::high, "high"}};
};

template <>
struct tavrel::json::Describe<fixture::SwipeBody> {
  static constexpr std::string_view name = "SwipeBody";
  static constexpr auto fields = std::tuple{
      json::field("dir", &fixture::SwipeBody::dir),
      json::field("option", &fixture::SwipeBody::option, json::as_usize),
      json::field("level", &fixture::SwipeBody::level),
  };
};

template <>
struct tavrel::json::Describe<fixture::Numbers> {
  static constexpr std::string_view name = "Numbers";
  static constexpr auto fields = std::tuple{
      json::field("u8", &fixture::Numbers::u8, json::with_default),
      json::field("u16", &fixture::Numbers::u16, json::with_default),
      json::field("u32", &fixture::Numbers::u32, json::with_default),
      json::field("u64", &fixture::Numbers::u64, json::with_default),
      json::field("i32", &fixture::Numbers::i32, json::with_default),
      json::field("i64", &fixture::Numbers::i64, json::with_default),
      json::field("f32", &fixture::Numbers::f32, json::with_default),
      json::field("f64", &fixture::Numbers::f64, json::with_default),
  };
};

template <>
struct tavrel::json::Describe<fixture::TermOpen> {
  static constexpr std::string_view name = "OpenBody";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      json::field("kind", &fixture::TermOpen::kind),
      json::field("cwd", &fixture::TermOpen::cwd),
      json::field("cols", &fixture::TermOpen::cols),
      json::field("rows", &fixture::TermOpen::rows),
      json::field("title", &fixture::TermOpen::title),
  };
};

template <>
struct tavrel::json::Describe<fixture::Onboarding> {
  static constexpr std::string_view name = "OnboardingBody";
  static constexpr auto fields = std::tuple{
      json::field("persona", &fixture::Onboarding::persona),
      json::field("office", &fixture::Onboarding::office, json::with_default),
      json::field("samples", &fixture::Onboarding::samples, json::with_default),
      json::field("wait_s", &fixture::Onboarding::wait_s, json::with_default, +[] { return std::uint64_t{30}; }),
      json::field("attrs", &fixture::Onboarding::attrs, json::with_default),
  };
};

template <>
struct tavrel::json::Describe<fixture::Marks> {
  static constexpr std::string_view name = "Marks";
  static constexpr auto fields = std::tuple{
      json::field("archived", &fixture::Marks::archived, json::omit_empty),
      json::field("channel", &fixture::Marks::channel),
      json::field("read_at_ms", &fixture::Marks::read_at_ms),
  };
};

template <>
struct tavrel::json::Describe<fixture::Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      json::field("f", &fixture::Sample::f),
      json::field("g", &fixture::Sample::g),
  };
};

template <>
struct tavrel::json::Describe<fixture::Batch> {
  static constexpr std::string_view name = "Batch";
  static constexpr auto fields = std::tuple{json::field("spots", &fixture::Batch::spots)};
};

namespace tavrel::json {
namespace {

using namespace fixture;

template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  if (r) return "(read)";
  return r.error().text_with_path();
}

template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return "(bad test input) " + v.error().text();
  auto r = from_value<T>(*v);
  if (r) return "(read)";
  return r.error().text();
}

TEST(JsonRecord, ReadsAPlainRecordWithOptionalFields) {
  auto n = from_json_text<Note>(R"({"text":"hi","spot":{"lat":1.5,"lon":2,"label":null}})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->text, "hi");
  EXPECT_TRUE(n->tags.empty());
  ASSERT_TRUE(n->spot);
  EXPECT_EQ(n->spot->lat, 1.5);
  EXPECT_EQ(n->spot->lon, 2.0);
  EXPECT_FALSE(n->spot->accuracy_m);
  EXPECT_FALSE(n->spot->label);
  EXPECT_FALSE(n->queue);
  EXPECT_FALSE(n->client_id);
}

TEST(JsonRecord, UnknownKeysAreSkippedButMustBeWellFormed) {
  auto n = from_json_text<Note>(R"({"colour":{"deep":[1,{"x":"\u00e9"}]},"text":"hi","z":null})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->text, "hi");
  // A broken skipped value is a syntax error, named by its key.
  auto bad = from_json_text<Note>(R"({"text":"x","colour":[1,})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_syntax());
  EXPECT_EQ(bad.error().text_with_path(), "colour: expected value at line 1 column 25");
}

TEST(JsonRecord, NullOfAnOptionalKeyReadsAsAbsent) {
  auto a = from_json_text<Note>(R"({"text":"x","client_id":null})");
  auto b = from_json_text<Note>(R"({"text":"x"})");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->client_id);
  EXPECT_EQ(to_json_text(*a), to_json_text(*b));
  auto spot = from_json_text<Note>(R"({"text":"x","spot":null})");
  ASSERT_TRUE(spot);
  EXPECT_FALSE(spot->spot);
}

struct DataCase {
  std::string input;
  std::string error;
};

TEST(JsonRecord, DataErrorsFromText) {
  const DataCase cases[] = {
      {R"({})", "missing field `text` at line 1 column 2"},
      {R"({"tags":[]})", "missing field `text` at line 1 column 11"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
      {R"({"text":"a","text" :"b"})", "duplicate field `text` at line 1 column 19"},
      {R"("hi")", "invalid type: string \"hi\", expected struct Note at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct Note at line 1 column 4"},
      {R"(12)", "invalid type: integer `12`, expected struct Note at line 1 column 2"},
      {R"({"text":5})", "text: invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"text":[1]})", "text: invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"text":{}})", "text: invalid type: map, expected a string at line 1 column 8"},
      {R"({"text":"x","queue":null})", "queue: invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"text":"x","queue":"yes"})", "queue: invalid type: string \"yes\", expected a boolean at line 1 column 25"},
      {R"({"text":"x","tags":["a",1]})", "tags.1: invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"text":"x","tags":"a"})", "tags: invalid type: string \"a\", expected a sequence at line 1 column 22"},
      {R"({"text":"x","spot":{"lat":"n","lon":1}})",
       "spot.lat: invalid type: string \"n\", expected f64 at line 1 column 29"},
      {R"({"text":"x","spot":{"lat":1}})", "spot: missing field `lon` at line 1 column 28"},
      {R"({"text":"x","spot":{"lat":1,"lon":2,"lat":3}})",
       "spot: duplicate field `lat` at line 1 column 41"},
      {R"({"text":"x","spot":[1]})", "spot: invalid length 1, expected struct Spot with 4 elements at line 1 column 22"},
      {R"({"text":"t\"q"} {"text":"b"})", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Note>(c.input), c.error) << c.input;
}

TEST(JsonRecord, DataErrorsFromAValueHaveNoPosition) {
  const DataCase cases[] = {
      {R"({})", "missing field `text`"},
      {R"("hi")", "invalid type: string \"hi\", expected struct Note"},
      {R"({"text":"x","spot":{"lat":"n","lon":1}})", "invalid type: string \"n\", expected f64"},
      {R"({"text":"x","queue":null})", "invalid type: null, expected a boolean"},
      {R"(["x",[],null,true,null,7])", "invalid length 6, expected fewer elements in array"},
      {R"(["x"])", "invalid length 1, expected struct Note with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Note>(c.input), c.error) << c.input;
  auto v = parse(R"({"text":"x","spot":{"lat":1,"lon":2},"colour":1})");
  ASSERT_TRUE(v);
  auto n = from_value<Note>(*v);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->spot->lon, 2.0);
}

TEST(JsonRecord, ArrayForm) {
  auto s = from_json_text<Spot>("[1.5, 2, null, \"here\"]");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->lat, 1.5);
  EXPECT_EQ(s->label, "here");
  // Optional fields still need their element; too long is trailing characters from text.
  EXPECT_EQ(read_error<Spot>("[1.5]"), "invalid length 1, expected struct Spot with 4 elements at line 1 column 5");
  EXPECT_EQ(read_error<Spot>("[1,2,null,null,5]"), "trailing characters at line 1 column 16");
  EXPECT_EQ(read_error<Spot>("[1,2,null,null,]"), "trailing comma at line 1 column 16");
  EXPECT_EQ(read_error<Spot>("[1,\"x\"]"), "1: invalid type: string \"x\", expected f64 at line 1 column 6");
  // Fields with a default may be left off the end; an optional one without a default may not.
  auto n = from_json_text<Onboarding>(R"(["p", {"a":1}])");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(write(n->office), R"({"a":1})");
  EXPECT_TRUE(n->samples);
  EXPECT_EQ(n->wait_s, 30u);
  EXPECT_EQ(read_error<Note>(R"(["t", ["a"], null])"),
            "invalid length 3, expected struct Note with 5 elements at line 1 column 18");
  EXPECT_EQ(read_error<Note>(R"(["t"])"), "invalid length 1, expected struct Note with 5 elements at line 1 column 5");
  auto full = from_json_text<Note>(R"(["t", [], [0, 0, 1, null], true, "c"])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->spot->accuracy_m, 1.0);
  EXPECT_TRUE(full->queue);
  EXPECT_EQ(full->client_id, "c");
}

TEST(JsonRecord, NumbersByWidthAndSign) {
  const DataCase cases[] = {
      {R"({"u32":3.0})", "u32: invalid type: floating point `3.0`, expected u32 at line 1 column 10"},
      {R"({"u32":3e2})", "u32: invalid type: floating point `300.0`, expected u32 at line 1 column 10"},
      {R"({"u32":-1})", "u32: invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u32":4294967296})", "u32: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u16":70000})", "u16: invalid value: integer `70000`, expected u16 at line 1 column 12"},
      {R"({"u8":256})", "u8: invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"i32":2147483648})", "i32: invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i32":-2147483649})", "i32: invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
      {R"({"i64":9223372036854775808})",
       "i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-0})", "i64: invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"u64":18446744073709551616})",
       "u64: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"i64":"5"})", "i64: invalid type: string \"5\", expected i64 at line 1 column 10"},
      {R"({"f64":"5"})", "f64: invalid type: string \"5\", expected f64 at line 1 column 10"},
      {R"({"f32":true})", "f32: invalid type: boolean `true`, expected f32 at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Numbers>(c.input), c.error) << c.input;

  auto n = from_json_text<Numbers>(
      R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,)"
      R"("i64":-9223372036854775808,"f32":3,"f64":-7})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(n->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(n->f32, 3.0f);
  EXPECT_EQ(n->f64, -7.0);
  EXPECT_EQ(to_json_text(*n),
            R"({"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,)"
            R"("i64":-9223372036854775808,"f32":3.0,"f64":-7.0})");
}

// A 32-bit float field takes what rounds to a float and refuses what would round past the largest one (kept, it
// would be an infinity, which is written as null and would not read back), in the text, value and query forms.
TEST(JsonRecord, AFloatFieldRefusesANumberPastItsRange) {
  struct Case {
    const char* number;
    bool read;
  };
  const Case cases[] = {
      {"3.4028235e38", true},  // the largest float, as it is written
      {"-3.4028235e38", true},
      {"3.4028235677973366e38", false},  // halfway to the next power of two: rounds up
      {"3.4028235677973362e38", true},   // just below halfway: rounds down to the largest float
      {"1e39", false},
      {"-1e130", false},
      {"1.5e-50", true},  // an underflow is zero, not an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string text = std::string(R"({"f32":)") + c.number + "}";
    auto from_text = from_json_text<Numbers>(text);
    auto from_val = from_value<Numbers>(*parse(text));
    auto from_q = from_query<Numbers>(std::string("f32=") + c.number);
    for (const auto* r : {&from_text, &from_val, &from_q}) {
      ASSERT_EQ(r->has_value(), c.read) << (r->has_value() ? std::string() : r->error().text());
      if (!c.read) {
        EXPECT_NE(r->error().text().find("expected f32"), std::string::npos) << r->error().text();
        continue;
      }
      // What was read is written as a number that reads back as itself.
      auto again = from_json_text<Numbers>(to_json_text(**r));
      ASSERT_TRUE(again) << to_json_text(**r);
      EXPECT_EQ(again->f32, (*r)->f32);
    }
  }
  EXPECT_EQ(read_error<Numbers>(R"({"f32":1e39})"),
            "f32: invalid value: floating point `1e39`, expected f32 at line 1 column 11");
  // A 64-bit field is not bound by the 32-bit range.
  auto wide = from_json_text<Numbers>(R"({"f64":1e130})");
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->f64, 1e130);
}

TEST(JsonRecord, EnumerationWords) {
  auto s = from_json_text<SwipeBody>(R"({"dir":"up","option":2})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->dir, Swipe::up);
  EXPECT_EQ(s->option, 2u);
  auto single = from_json_text<SwipeBody>(R"({"dir":{"right":null},"level":"high"})");
  ASSERT_TRUE(single) << single.error().text();
  EXPECT_EQ(single->dir, Swipe::right);
  EXPECT_EQ(single->level, Level::high);
  EXPECT_EQ(to_json_text(*single), R"({"dir":"right","option":null,"level":"high"})");

  const DataCase cases[] = {
      {R"({"dir":"sideways"})",
       "dir: unknown variant `sideways`, expected one of `right`, `left`, `up`, `down`, `instruct` at line 1 column 17"},
      {R"({"dir":"Right"})",
       "dir: unknown variant `Right`, expected one of `right`, `left`, `up`, `down`, `instruct` at line 1 column 14"},
      {R"({"dir":5})", "dir: invalid type: integer `5`, expected enum Swipe at line 1 column 8"},
      {R"({"dir":"up","level":"mid"})", "level: unknown variant `mid`, expected `low` or `high` at line 1 column 25"},
      {R"({"dir":"up","option":-1})", "option: invalid value: integer `-1`, expected usize at line 1 column 23"},
      {R"({"dir":{"right":1}})", "dir: invalid type: integer `1`, expected unit at line 1 column 17"},
      // A map with any other number of keys is well-formed JSON of the wrong shape: a data error at its end.
      {R"({"dir":{}})", "dir: invalid value: map, expected map with a single key at line 1 column 9"},
      {R"({"dir":{"up":null,"left":null}})",
       "dir: invalid value: map, expected map with a single key at line 1 column 30"},
      {R"({"dir":{"up":null,"left":[1,{"x":2}],"down":null}})",
       "dir: invalid value: map, expected map with a single key at line 1 column 49"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<SwipeBody>(c.input), c.error) << c.input;
    auto r = from_json_text<SwipeBody>(c.input);
    EXPECT_TRUE(!r && !r.error().is_syntax()) << c.input;
  }
  // The extra keys are still read as JSON: a broken one is the syntax error it is.
  auto broken = from_json_text<SwipeBody>(R"({"dir":{"up":null,"left"}})");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_syntax()) << broken.error().text_with_path();
  EXPECT_EQ(value_error<SwipeBody>(R"({"dir":5})"), "invalid type: integer `5`, expected enum Swipe");
  EXPECT_EQ(value_error<SwipeBody>(R"({"dir":{"up":null,"down":null}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<SwipeBody>(R"({"dir":{"up":null}})"), "(read)");
}

TEST(JsonRecord, TheOneRecordThatRefusesUnknownKeys) {
  auto ok = from_json_text<TermOpen>(R"({"kind":"shell","cols":80,"rows":24,"cwd":"/tmp"})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->cwd, "/tmp");
  auto bad = from_json_text<TermOpen>(R"({"kind":"shell","cols":80,"rows":24,"colour":"red"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text_with_path(),
            "unknown field `colour`, expected one of `kind`, `cwd`, `cols`, `rows`, `title` at line 1 column 44");
  // It fails when it meets the key, before reading the rest.
  auto early = from_json_text<TermOpen>(R"({"extra":1,"cols":"x"})");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "unknown field `extra`, expected one of `kind`, `cwd`, `cols`, `rows`, `title`");
  EXPECT_EQ(read_error<TermOpen>(R"({"kind":"s","cols":"80","rows":1})"),
            "cols: invalid type: string \"80\", expected u32 at line 1 column 23");
}

TEST(JsonRecord, DefaultsApplyOnlyWhenAbsent) {
  auto o = from_json_text<Onboarding>(R"({"persona":"p"})");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->office.is_null());
  EXPECT_TRUE(o->samples);
  EXPECT_EQ(o->wait_s, 30u);
  EXPECT_TRUE(o->attrs.empty());
  auto given = from_json_text<Onboarding>(R"({"persona":"p","office":{"b":[1]},"samples":false,"wait_s":0,"attrs":{"k":1}})");
  ASSERT_TRUE(given) << given.error().text();
  EXPECT_EQ(write(given->office), R"({"b":[1]})");
  EXPECT_FALSE(given->samples);
  EXPECT_EQ(given->wait_s, 0u);
  EXPECT_EQ(given->attrs.at("k"), Value(1));
  // A default does not make a key optional: null is refused.
  EXPECT_EQ(read_error<Onboarding>(R"({"persona":"p","samples":null})"),
            "samples: invalid type: null, expected a boolean at line 1 column 29");
  EXPECT_EQ(read_error<Onboarding>(R"({"persona":"p","attrs":[]})"),
            "attrs: invalid type: sequence, expected a map at line 1 column 23");
  // Any JSON keeps null as a value.
  auto null_office = from_json_text<Onboarding>(R"({"persona":"p","office":null})");
  ASSERT_TRUE(null_office);
  EXPECT_TRUE(null_office->office.is_null());
}

TEST(JsonRecord, ThreeStateFieldsKeepNullApartFromAbsent) {
  auto none = from_json_text<Marks>("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->channel.kind, Patch<std::string>::Kind::keep);
  EXPECT_EQ(none->read_at_ms.kind, Patch<std::int64_t>::Kind::keep);
  EXPECT_FALSE(none->archived);

  auto cleared = from_json_text<Marks>(R"({"channel":null,"archived":null})");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->channel.kind, Patch<std::string>::Kind::clear);
  EXPECT_FALSE(cleared->archived);  // an ordinary optional merges null into absent

  auto set = from_json_text<Marks>(R"({"channel":"work","read_at_ms":5})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->channel.kind, Patch<std::string>::Kind::set);
  EXPECT_EQ(set->channel.value, "work");
  EXPECT_EQ(set->read_at_ms.value, 5);

  // Written: keep is left out, clear is null.
  EXPECT_EQ(to_json_text(*none), "{}");
  EXPECT_EQ(to_json_text(*cleared), R"({"channel":null})");
  EXPECT_EQ(to_json_text(*set), R"({"channel":"work","read_at_ms":5})");
  auto from_v = from_value<Marks>(*parse(R"({"read_at_ms":null})"));
  ASSERT_TRUE(from_v);
  EXPECT_EQ(from_v->read_at_ms.kind, Patch<std::int64_t>::Kind::clear);
  EXPECT_EQ(read_error<Marks>(R"({"channel":1})"), "channel: invalid type: integer `1`, expected a string at line 1 column 12");
}

TEST(JsonRecord, WritesDeclaredOrderOmittingOrNulling) {
  Note n;
  n.text = "x\n\"y\"";
  n.tags = {"a"};
  n.spot = Spot{1.0, -2.25, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(n),
            R"({"text":"x\n\"y\"","tags":["a"],"spot":{"lat":1.0,"lon":-2.25,"label":null},"queue":false})");
  EXPECT_EQ(write(to_value(n)),
            R"({"queue":false,"spot":{"label":null,"lat":1.0,"lon":-2.25},"tags":["a"],"text":"x\n\"y\""})");
  EXPECT_EQ(to_pretty_text(n),
            "{\n"
            "  \"text\": \"x\\n\\\"y\\\"\",\n"
            "  \"tags\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"spot\": {\n"
            "    \"lat\": 1.0,\n"
            "    \"lon\": -2.25,\n"
            "    \"label\": null\n"
            "  },\n"
            "  \"queue\": false\n"
            "}");
  Note empty;
  EXPECT_EQ(to_json_text(empty), R"({"text":"","tags":[],"queue":false})");
  EXPECT_EQ(to_pretty_text(empty), "{\n  \"text\": \"\",\n  \"tags\": [],\n  \"queue\": false\n}");
  // Written text reads back to the same record.
  auto back = from_json_text<Note>(to_json_text(n));
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json_text(*back), to_json_text(n));
}

TEST(JsonRecord, PrettyFormNestsValuesAndMaps) {
  Onboarding o;
  o.persona = "p";
  o.office = *parse(R"({"b":[1,{}],"a":{}})");
  o.attrs["k"] = Value::array({1, 2});
  EXPECT_EQ(to_pretty_text(o),
            "{\n"
            "  \"persona\": \"p\",\n"
            "  \"office\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  },\n"
            "  \"samples\": true,\n"
            "  \"wait_s\": 0,\n"
            "  \"attrs\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_json_text(o), R"({"persona":"p","office":{"a":{},"b":[1,{}]},"samples":true,"wait_s":0,"attrs":{"k":[1,2]}})");
}

TEST(JsonRecord, ListsAndOptionalsOfRecordsAtTheTop) {
  std::vector<Spot> spots{{1, 2, 3.5, "a"}, {0, 0, std::nullopt, std::nullopt}};
  EXPECT_EQ(to_json_text(spots),
            R"([{"lat":1.0,"lon":2.0,"accuracy_m":3.5,"label":"a"},{"lat":0.0,"lon":0.0,"label":null}])");
  EXPECT_EQ(to_json_text(std::vector<Spot>{}), "[]");
  auto back = from_json_text<std::vector<Spot>>(to_json_text(spots));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(read_error<std::vector<Spot>>(R"([{"lat":1,"lon":2},{"lat":1}])"),
            "1: missing field `lon` at line 1 column 28");
  EXPECT_EQ(read_error<Batch>(R"({"spots":[{"lat":1,"lon":2},{"lat":"x","lon":1}]})"),
            "spots.1.lat: invalid type: string \"x\", expected f64 at line 1 column 38");
  EXPECT_EQ(to_json_text(std::optional<Spot>{}), "null");
}

TEST(JsonRecord, Float32InEachForm) {
  Sample s{0.1f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(to_json_text(s), R"({"f":0.1,"g":null})");
  EXPECT_EQ(to_pretty_text(s), "{\n  \"f\": 0.1,\n  \"g\": null\n}");
  EXPECT_EQ(write(to_value(s)), R"({"f":0.10000000149011612,"g":null})");
  Sample nan{std::numeric_limits<float>::quiet_NaN(), std::nullopt};
  EXPECT_EQ(to_json_text(nan), R"({"f":null,"g":null})");
  EXPECT_EQ(write(to_value(nan)), R"({"f":null,"g":null})");
  // Both widths read back.
  auto a = from_json_text<Sample>(R"({"f":0.10000000149011612})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->f, 0.1f);
}

// The value text is written straight from the record; it must be the value form's text to the byte.
template <class T>
void expect_value_text(const T& v, std::string_view label) {
  EXPECT_EQ(to_value_text(v), write(to_value(v))) << label;
  std::string out = "prefix:";
  append_value_text(out, v);
  EXPECT_EQ(out, "prefix:" + write(to_value(v))) << label;
}

TEST(JsonRecord, ValueTextIsTheValueFormsText) {
  Note note;
  note.text = "줄\n \"따옴표\" \\ \x01\x1f\x7f é 😀";
  note.tags = {"b", "", "a\tb"};
  note.spot = Spot{-0.0, 1e300, 2.5e-8, "곳"};
  note.client_id = "c";
  expect_value_text(note, "escapes, non-ASCII, nested record");
  expect_value_text(Note{}, "empty optionals left out");
  expect_value_text(Note{"x", {}, Spot{}, true, std::nullopt}, "null optional kept in the nested record");

  const float big = std::numeric_limits<float>::max();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Sample samples[] = {{0.1f, 1e-7f},     {-big, std::nullopt}, {16777216.0f, 0.0f},
                            {1.5e-45f, -0.5f}, {nan, nan},           {3.0f, 1e16f}};
  for (const Sample& s : samples) expect_value_text(s, "float " + format_float(s.f));

  Numbers extremes{255, 65535, 4294967295u, std::numeric_limits<std::uint64_t>::max(),
                   std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int64_t>::min(),
                   -1e-7f, 1e-7};
  expect_value_text(extremes, "extreme integers");
  expect_value_text(Numbers{0, 0, 0, 0, 5, 7, 0, 0}, "non-negative signed integers");

  Onboarding o;
  o.persona = "p";
  o.office = *parse(R"({"z":[1,{"b":null,"a":-2}],"a":{},"é":1.25})");
  o.attrs["b"] = Value::array({1, "x"});
  o.attrs["A"] = Value();
  o.attrs["가"] = Value::object({{"k", true}});
  expect_value_text(o, "values and maps");

  Marks kept;
  Marks set{false, {Patch<std::string>::Kind::set, "ch"}, {Patch<std::int64_t>::Kind::clear, 0}};
  expect_value_text(kept, "three-state members kept");
  expect_value_text(set, "three-state members set and cleared");

  expect_value_text(SwipeBody{Swipe::instruct, 3, Level::high}, "enumerations");
  expect_value_text(TermOpen{"shell", std::nullopt, 80, 24, "제목"}, "record without omitted members");
  expect_value_text(std::vector<Spot>{{1, 2, 3.5, "a"}, {}}, "list at the top");
  expect_value_text(std::vector<Spot>{}, "empty list");
  expect_value_text(std::optional<Spot>{}, "absent optional at the top");
  expect_value_text(std::map<std::string, Spot>{{"zz", {}}, {"Zz", {1, 1, 1, "l"}}, {"", {}}}, "map of records");
  expect_value_text(Batch{{{0.1, 0.2, std::nullopt, std::nullopt}}}, "records in a list in a record");
}

TEST(JsonRecord, DeepNestingInsideARecordIsRefused) {
  const std::string deep = R"({"text":"x","colour":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = from_json_text<Note>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().path, "colour");
}

}  // namespace
}  // namespace tavrel::json
