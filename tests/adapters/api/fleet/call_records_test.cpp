#include "adapters/api/fleet/call_records.hpp"

#include <gtest/gtest.h>

namespace tavrel::adapters::http_fleet::call {
namespace {

using domain::fleet_access::Verb;

Call read(std::string_view text) {
  auto r = json::from_json_text<Call>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text_with_path());
  return r ? std::move(*r) : Call{};
}

std::string error_of(std::string_view text) {
  auto r = json::from_json_text<Call>(text);
  if (r) return "(read)";
  return r.error().text_with_path();
}

TEST(CallJson, OwnKeysWithDefaultsAndTheSelectorBesideThem) {
  const Call c = read(R"({"verb":"read","node":"mac-1"})");
  EXPECT_EQ(c.verb, Verb::read);
  EXPECT_TRUE(c.args.is_null());
  EXPECT_EQ(c.wait_s, 30u);
  EXPECT_EQ(c.timeout_s, 90u);
  EXPECT_FALSE(c.all);
  EXPECT_EQ(c.request_id, std::nullopt);
  EXPECT_EQ(c.want, (Want{"mac-1", {}, std::nullopt, {}, std::nullopt, {}, std::nullopt}));

  // Selector keys may stand anywhere among the call's own; keys neither knows are dropped.
  const Call full = read(
      R"({"cluster":"emu.tap","verb":{"invoke":null},"requires":["adb"],"args":{"x":1},"os":"Android",)"
      R"("colour":"red","tolerate":["busy"],"wait_s":0,"selector":{"room":"2층"},"timeout_s":600,)"
      R"("endpoint":4294967295,"all":true,"request_id":"r-1"})");
  EXPECT_EQ(full.verb, Verb::invoke);
  EXPECT_EQ(full.args, json::Value::object({{"x", 1}}));
  EXPECT_EQ(full.wait_s, 0u);
  EXPECT_EQ(full.timeout_s, 600u);
  EXPECT_TRUE(full.all);
  EXPECT_EQ(full.request_id, "r-1");
  EXPECT_EQ(full.want, (Want{std::nullopt, {"adb"}, "Android", {"busy"}, "emu.tap", {{"room", "2층"}}, 4294967295u}));

  // null is the absent selector value for the optional keys.
  EXPECT_EQ(read(R"({"verb":"write","node":null,"endpoint":null,"request_id":null})").want, Want{});
}

TEST(CallJson, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"node":"n"})", "missing field `verb` at line 1 column 12"},
      {R"({"verb":"delete"})",
       "verb: unknown variant `delete`, expected one of `read`, `write`, `invoke`, `subscribe` at line 1 column 16"},
      {R"({"verb":"read","verb":"write"})", "duplicate field `verb` at line 1 column 21"},
      {R"({"verb":"read","wait_s":null})", "wait_s: invalid type: null, expected u64 at line 1 column 28"},
      {R"({"verb":"read","all":"yes"})", R"(all: invalid type: string "yes", expected a boolean at line 1 column 26)"},
      // Faults of the selector keys are found once the object has ended.
      {R"({"node":"a","verb":"read","node":"b"})", "duplicate field `node` at line 1 column 37"},
      {R"({"verb":"read","requires":null})", "invalid type: null, expected a sequence at line 1 column 31"},
      {R"({"verb":"read","selector":{"room":2}})", "invalid type: integer `2`, expected a string at line 1 column 37"},
      {R"({"verb":"read","endpoint":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"verb":"read","endpoint":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      // The selector's keys exist only in the object form.
      {R"(["read"])", "invalid type: sequence, expected struct Call at line 1 column 0"},
      {R"("read")", R"(invalid type: string "read", expected struct Call at line 1 column 6)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(CallJson, ReadFromAValue) {
  auto c = json::from_value<Call>(json::Value::object({{"verb", "subscribe"}, {"tolerate", json::Value::array({"x"})}}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->verb, Verb::subscribe);
  EXPECT_EQ(c->want.tolerate, std::vector<std::string>{"x"});
}

TEST(CallAnswers, RetryHintDependsOnTheRequestId) {
  const std::string hint = " · request_id 없이 다시 부르면 두 번 실행될 수 있음";
  EXPECT_EQ(retry_hint(read(R"({"verb":"read"})")), hint);
  EXPECT_EQ(retry_hint(read(R"({"verb":"read","request_id":null})")), hint);
  EXPECT_EQ(retry_hint(read(R"({"verb":"read","request_id":""})")), hint);
  EXPECT_EQ(retry_hint(read(R"({"verb":"read","request_id":"r"})")), "");

  EXPECT_EQ(dropped_text("mac-1", hint),
            "mac-1: 답을 기다리다 줄이 끊겼습니다(명령은 돌았을 수 있음 — 다시 보내지 않음) · request_id 없이 다시 부르면 "
            "두 번 실행될 수 있음");
  EXPECT_EQ(dropped_text("mac-1", ""), "mac-1: 답을 기다리다 줄이 끊겼습니다(명령은 돌았을 수 있음 — 다시 보내지 않음)");
  EXPECT_EQ(late_text("pi", 90, ""), "pi: 90초 안에 답이 없습니다(명령은 계속 돌고 있을 수 있음)");
  EXPECT_EQ(late_text("pi", 1, hint),
            "pi: 1초 안에 답이 없습니다(명령은 계속 돌고 있을 수 있음) · request_id 없이 다시 부르면 두 번 실행될 수 있음");
}

TEST(CallAnswers, AnswerTimeoutIsKeptBetweenOneAnd600Seconds) {
  Call c;
  for (const auto& [given, used] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {1, 1}, {90, 90}, {600, 600},
                                    {601, 600}, {UINT64_MAX, 600}}) {
    c.timeout_s = given;
    EXPECT_EQ(answer_timeout_s(c), used) << given;
  }
}

}  // namespace
}  // namespace tavrel::adapters::http_fleet::call
