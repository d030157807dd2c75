#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/core/json/http.hpp"
#include "support/core/json/json.hpp"
#include "support/core/json/record.hpp"

// Records of the shapes a request body may build: lists of records, strings, maps, free values, a tagged union
// whose other keys are kept aside until its tag is known.
namespace room_fixture {

struct Item {
  std::string name;
  std::vector<std::uint32_t> ids;
};

struct Bag {
  std::vector<Item> items;
  std::map<std::string, std::string> labels;
  tavrel::json::Value args;
};

struct Ping {};
struct Say {
  std::string text;
};
using Message = std::variant<Ping, Say>;

}  // namespace room_fixture

template <>
struct tavrel::json::Describe<room_fixture::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::tuple{json::field("name", &room_fixture::Item::name, json::with_default),
                                            json::field("ids", &room_fixture::Item::ids, json::with_default)};
};
template <>
struct tavrel::json::Describe<room_fixture::Bag> {
  static constexpr std::string_view name = "Bag";
  static constexpr auto fields = std::tuple{json::field("items", &room_fixture::Bag::items, json::with_default),
                                            json::field("labels", &room_fixture::Bag::labels, json::with_default),
                                            json::field("args", &room_fixture::Bag::args, json::with_default)};
};
template <>
struct tavrel::json::Describe<room_fixture::Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{};
};
template <>
struct tavrel::json::Describe<room_fixture::Say> {
  static constexpr std::string_view name = "Say";
  static constexpr auto fields = std::tuple{json::field("text", &room_fixture::Say::text)};
};
template <>
struct tavrel::json::Describe<room_fixture::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr std::string_view tag = "t";
  static constexpr auto variants =
      std::tuple{json::variant<room_fixture::Ping>("ping", "Ping"), json::variant<room_fixture::Say>("say", "Say")};
};

namespace tavrel::json {
namespace {

using room_fixture::Bag;
using room_fixture::Message;

// A room that grants up to a cap and counts what it granted; past the cap it answers `refusal`.
class CountingRoom final : public BuildRoom {
 public:
  explicit CountingRoom(std::size_t cap = static_cast<std::size_t>(-1), Grant refusal = Grant::busy)
      : cap_(cap), refusal_(refusal) {}
  Grant take(std::size_t bytes) override {
    ++asks_;
    if (granted_ + bytes > cap_) return refusal_;
    granted_ += bytes;
    return Grant::yes;
  }
  std::size_t granted() const { return granted_; }
  std::size_t asks() const { return asks_; }

 private:
  std::size_t cap_;
  Grant refusal_;
  std::size_t granted_ = 0;
  std::size_t asks_ = 0;
};

std::string repeated(std::string_view piece, std::size_t n, std::string_view sep = ",") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += piece;
  }
  return out;
}

std::string numbered_keys(std::size_t n, std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::to_string(i) + "\":" + std::string(value);
  }
  return out;
}

constexpr std::size_t kN = 100'000;

// What a body builds is taken from its room, at least what the built values hold of memory, and not wildly more;
// the read itself comes out as it does without a room. Values the record does not keep cost nothing.
TEST(BuildRoom, AReadTakesWhatItBuildsFromItsRoom) {
  struct Case {
    const char* name;
    std::string text;
    bool typed;        // read as Bag (else as a free value)
    std::size_t least; // what the result holds of memory at the least
  };
  const std::size_t value = sizeof(Value);
  const Case cases[] = {
      {"a free array of numbers", "[" + repeated("0", kN) + "]", false, kN * value},
      {"a free array of empty objects", "[" + repeated("{}", kN) + "]", false, kN * value},
      {"a free array of one-element arrays", "[" + repeated("[0]", kN) + "]", false, 2 * kN * value},
      {"a free object of many keys", "{" + numbered_keys(kN, "null") + "}", false, kN * (value + sizeof(std::string))},
      {"a free array of strings past their in-place room", "[" + repeated("\"" + std::string(40, 's') + "\"", kN) + "]",
       false, kN * (value + 41)},
      {"a long string of escapes", "\"" + repeated("\\u00e9", kN, "") + "\"", false, 2 * kN},
      {"a list of records", R"({"items":[)" + repeated(R"({"ids":[1,2,3]})", kN) + "]}", true,
       kN * (sizeof(room_fixture::Item) + 3 * sizeof(std::uint32_t))},
      {"a map of labels", R"({"labels":{)" + numbered_keys(kN, "\"v\"") + "}}", true, kN * 2 * sizeof(std::string)},
      {"a free value inside a record", R"({"args":[)" + repeated("0", kN) + "]}", true, kN * value},
      {"keys the record skips", R"({"skipped":[)" + repeated("[0]", kN) + "]}", true, 0},
  };
  for (const auto& c : cases) {
    CountingRoom room;
    if (c.typed) {
      auto metered = from_json_text<Bag>(c.text, &room);
      ASSERT_TRUE(metered) << c.name << ": " << metered.error().text();
      auto plain = from_json_text<Bag>(c.text);
      ASSERT_TRUE(plain) << c.name;
      EXPECT_EQ(metered->items.size(), plain->items.size()) << c.name;
      EXPECT_EQ(metered->labels, plain->labels) << c.name;
      EXPECT_EQ(metered->args, plain->args) << c.name;
    } else {
      auto metered = parse(c.text, room);
      ASSERT_TRUE(metered) << c.name << ": " << metered.error().text();
      EXPECT_EQ(*metered, *parse(c.text)) << c.name;
    }
    EXPECT_GE(room.granted(), c.least) << c.name;
    // Vectors are taken at their doubled size with the blocks they leave behind: at most about four times what
    // they hold, plus the one step the meter asks ahead.
    EXPECT_LE(room.granted(), 4 * c.least + 4 * 64 * 1024 + c.text.size() / 4) << c.name;
    // Asked in steps, not per element.
    EXPECT_LT(room.asks(), 1 + room.granted() / 1024) << c.name;
  }
}

// A room that refuses stops the read where it refuses, with the room's answer as the error, before the read has
// built past what the room granted; the refusal is answered 413 (never fits) or 503 (no room now).
TEST(BuildRoom, ARefusedRoomStopsTheReadWithItsAnswer) {
  enum class As { value, bag, message };
  struct Case {
    const char* name;
    std::string text;
    As as;
    BuildRoom::Grant refusal;
    ReadError::Kind kind;
    int status;
  };
  const Case cases[] = {
      {"free array, room taken", "[" + repeated("0", kN) + "]", As::value, BuildRoom::Grant::busy, ReadError::Kind::busy,
       503},
      {"free array, more than the room holds", "[" + repeated("0", kN) + "]", As::value, BuildRoom::Grant::never,
       ReadError::Kind::too_large, 413},
      {"long string", "\"" + std::string(kN * 8, 'x') + "\"", As::value, BuildRoom::Grant::never,
       ReadError::Kind::too_large, 413},
      {"typed list", R"({"items":[)" + repeated(R"({"name":"n"})", kN) + "]}", As::bag, BuildRoom::Grant::busy,
       ReadError::Kind::busy, 503},
      {"typed map", R"({"labels":{)" + numbered_keys(kN, "\"v\"") + "}}", As::bag, BuildRoom::Grant::never,
       ReadError::Kind::too_large, 413},
      {"union entries kept before the tag", "{" + numbered_keys(kN, "[0]") + R"(,"t":"say","text":"hi"})", As::message,
       BuildRoom::Grant::busy, ReadError::Kind::busy, 503},
      // The kept text is read once the tag is known: that reading counts against the same room.
      {"a union field read from the entries kept before its tag", R"({"text":")" + std::string(kN * 8, 'x') + R"(","t":"say"})",
       As::message, BuildRoom::Grant::never, ReadError::Kind::too_large, 413},
  };
  constexpr std::size_t kCap = 256 * 1024;
  for (const auto& c : cases) {
    CountingRoom room(kCap, c.refusal);
    ReadError err;
    if (c.as == As::message) {
      auto read = from_json_text<Message>(c.text, &room);
      ASSERT_FALSE(read) << c.name;
      err = read.error();
    } else if (c.as == As::bag) {
      auto read = from_json_text<Bag>(c.text, &room);
      ASSERT_FALSE(read) << c.name;
      err = read.error();
    } else {
      auto read = parse(c.text, room);
      ASSERT_FALSE(read) << c.name;
      err = read.error();
    }
    EXPECT_EQ(err.kind, c.kind) << c.name << ": " << err.text();
    EXPECT_TRUE(err.is_room()) << c.name;
    EXPECT_LE(room.granted(), kCap) << c.name;
    EXPECT_EQ(body_refusal(err).status, c.status) << c.name;
  }
  ReadError never;
  never.kind = ReadError::Kind::too_large;
  EXPECT_EQ(body_refusal(never).body, "Failed to buffer the request body: length limit exceeded");
}

// The same text read without a room builds as before; a broken text is still a syntax error with a room that has
// plenty, and a text that builds nothing past its in-place values asks the room for nothing.
TEST(BuildRoom, RoomsChangeNothingButWhatIsTaken) {
  CountingRoom room;
  auto broken = parse("[" + repeated("0", 1000) + ",]", room);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_syntax());
  CountingRoom small;
  auto read = from_json_text<Bag>(R"({"labels":{"a":"b"},"args":7,"unknown":[[[1]]]})", &small);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->labels.at("a"), "b");
  EXPECT_EQ(small.asks(), 1u);  // one step covers it all
}

}  // namespace
}  // namespace tavrel::json
