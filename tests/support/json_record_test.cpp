#include "support/core/json_record.hpp"

#include <cstdint>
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

}  // namespace fixture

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
TAVREL_JSON_DECLARE(fixture::Note)
TAVREL_JSON_DEFINE(fixture::Note)

namespace tavrel::json {
namespace {

using fixture::Note;
using fixture::Spot;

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

TEST(JsonRecord, WritesDeclaredOrderOmittingOrNulling) {
  Note n;
  n.text = "x";
  n.tags = {"a"};
  n.spot = Spot{1.0, -2.25, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(n), R"({"text":"x","tags":["a"],"spot":{"lat":1.0,"lon":-2.25,"label":null},"queue":false})");
  EXPECT_EQ(write(to_value(n)),
            R"({"queue":false,"spot":{"label":null,"lat":1.0,"lon":-2.25},"tags":["a"],"text":"x"})");
}

TEST(JsonRecord, MissingRequiredField) {
  auto n = from_json_text<Note>("{}");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "missing field `text` at line 1 column 2");
  EXPECT_FALSE(n.error().is_syntax());
}

}  // namespace
}  // namespace tavrel::json
