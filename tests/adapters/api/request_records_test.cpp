// The request bodies and queries of the HTTP routes: the rules each record has of its own (defaults,
// required keys, refusals, the one body that refuses unknown keys, the array form, the query forms).
#include <gtest/gtest.h>

#include "adapters/host/adb_records.hpp"
#include "adapters/api/console/records.hpp"
#include "adapters/api/attachments/records.hpp"
#include "adapters/api/cards/records.hpp"
#include "adapters/api/context/records.hpp"
#include "adapters/api/events/records.hpp"
#include "adapters/api/fleet/claim_records.hpp"
#include "adapters/api/fleet/admin_records.hpp"
#include "adapters/api/host/records.hpp"
#include "adapters/calendar/kg_records.hpp"
#include "adapters/api/onboarding/marks_records.hpp"
#include "adapters/api/onboarding/records.hpp"
#include "adapters/api/host/power_records.hpp"
#include "adapters/api/host/screen_records.hpp"
#include "adapters/api/terminal/records.hpp"
#include "adapters/api/threads/records.hpp"
#include "adapters/api/host/usage_records.hpp"
#include "adapters/api/kit.hpp"
#include "adapters/http/body_budget.hpp"
#include "support/core/json/http.hpp"

namespace tavrel::adapters {
namespace {

// The record read from a body, failing the test with the reader's error when it does not read.
template <class T>
T body(std::string_view text) {
  auto r = json::from_json_text<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text_with_path());
  return r ? std::move(*r) : T{};
}

// The reader's error for a body (its path in front when below the top level, its position after).
template <class T>
std::string body_error(std::string_view text) {
  auto r = json::from_json_text<T>(text);
  if (r) return "(read)";
  return r.error().text_with_path();
}

template <class T>
T query(std::string_view text) {
  auto r = json::from_query<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : T{};
}

template <class T>
std::string query_error(std::string_view text) {
  auto r = json::from_query<T>(text);
  if (r) return "(read)";
  return r.error().text();
}

// ---- threads ----

TEST(SendBodyJson, DefaultsAndTheLocation) {
  using http_threads::SendBody;
  EXPECT_EQ(body<SendBody>(R"({"text":"안녕","colour":"red"})"), (SendBody{"안녕", {}, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(body<SendBody>(R"({"text":"","location":null,"client_id":null})"), SendBody{});
  const auto full = body<SendBody>(
      R"({"client_id":"c-1","queue":true,"location":{"lat":37.5,"lon":127},"attachments":["a","b"],"text":"x"})");
  EXPECT_EQ(full, (SendBody{"x", {"a", "b"}, domain::Location{37.5, 127.0, std::nullopt, std::nullopt}, true, "c-1"}));
  // The location may itself come as an array.
  EXPECT_EQ(body<SendBody>(R"({"text":"x","location":[1.5,2.5,10]})").location,
            (domain::Location{1.5, 2.5, 10.0, std::nullopt}));
}

TEST(SendBodyJson, Refusals) {
  using http_threads::SendBody;
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"attachments":["a"]})", "missing field `text` at line 1 column 21"},
      {"{}", "missing field `text` at line 1 column 2"},
      // queue has a default but is not optional.
      {R"({"text":"x","queue":null})", "queue: invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"text":"x","text":"y"})", "duplicate field `text` at line 1 column 18"},
      {R"({"text":"x","location":{"lat":"37.5","lon":127}})",
       R"(location.lat: invalid type: string "37.5", expected f64 at line 1 column 36)"},
      {R"({"text":"x","attachments":["a",7]})", "attachments.1: invalid type: integer `7`, expected a string at line 1 column 32"},
      {R"("x")", R"(invalid type: string "x", expected struct SendBody at line 1 column 3)"},
      {"[]", "invalid length 0, expected struct SendBody with 5 elements at line 1 column 2"},
      {R"({"text":"x","colour":[1,})", "colour: expected value at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<SendBody>(c.text), c.error) << c.text;
}

TEST(SendBodyJson, ArrayFormAndReadingABuiltValue) {
  using http_threads::SendBody;
  // In the array form only the keys with a default (attachments, queue) may be left off the end; the location
  // and the client id are optional but have none, so the array has to reach them.
  EXPECT_EQ(body<SendBody>(R"(["hi",["a"],null,true,"c"])"), (SendBody{"hi", {"a"}, std::nullopt, true, "c"}));
  EXPECT_EQ(body<SendBody>(R"(["hi",[],[1,2],false,null])"),
            (SendBody{"hi", {}, domain::Location{1.0, 2.0, std::nullopt, std::nullopt}, false, std::nullopt}));
  const std::pair<std::string_view, std::string_view> short_arrays[] = {
      {R"(["hi"])", "invalid length 1, expected struct SendBody with 5 elements at line 1 column 6"},
      {R"(["hi",[]])", "invalid length 2, expected struct SendBody with 5 elements at line 1 column 9"},
      {R"(["hi",[],null,true])", "invalid length 4, expected struct SendBody with 5 elements at line 1 column 19"},
  };
  for (const auto& [text, error] : short_arrays) EXPECT_EQ(body_error<SendBody>(text), error) << text;
  // The card swipe path builds the body as a value.
  auto v = json::from_value<SendBody>(json::Value::object({{"text", "선택지"}, {"client_id", "card:1:2"}}));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, (SendBody{"선택지", {}, std::nullopt, false, "card:1:2"}));
  EXPECT_EQ(json::to_json_text(*v), R"({"text":"선택지","attachments":[],"queue":false,"client_id":"card:1:2"})");
}

TEST(SendBodyJson, RefusedBodiesAsTheRouteAnswersThem) {
  using http_threads::SendBody;
  auto empty = json::read_json_body<SendBody>("application/json", "{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (json::HttpRefusal{422, "Failed to deserialize the JSON body into the target type: "
                                                   "missing field `text` at line 1 column 2"}));
  auto lat = json::read_json_body<SendBody>("application/json", R"({"text":"x","location":{"lat":"1","lon":2}})");
  ASSERT_FALSE(lat);
  EXPECT_EQ(lat.error().body, "Failed to deserialize the JSON body into the target type: location.lat: "
                              R"(invalid type: string "1", expected f64 at line 1 column 33)");
  auto broken = json::read_json_body<SendBody>("application/json", R"({"text":"x","colour":[})");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 400);
  auto read = json::read_json_body<SendBody>("application/json; charset=utf-8", R"({"text":"x"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "x");
  auto no_type = json::read_json_body<SendBody>(std::nullopt, R"({"text":"x"})");
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().status, 415);
}

TEST(RenameBodyJson, ThreadTitleMayBeMissingButTheTerminalsMayNot) {
  EXPECT_EQ(body<http_threads::RenameBody>(R"({"title":null})").title, std::nullopt);
  EXPECT_EQ(body<http_threads::RenameBody>("{}").title, std::nullopt);
  EXPECT_EQ(body<http_threads::RenameBody>(R"({"title":"새 제목"})").title, "새 제목");
  EXPECT_EQ(body<http_threads::RenameBody>(R"(["새 제목"])").title, "새 제목");
  // Optional without a default: the array form must hold it (null for none).
  EXPECT_EQ(body<http_threads::RenameBody>("[null]").title, std::nullopt);
  EXPECT_EQ(body_error<http_threads::RenameBody>("[]"),
            "invalid length 0, expected struct RenameBody with 1 element at line 1 column 2");
  EXPECT_EQ(body_error<http_terminal::RenameBody>(R"({"title":null})"),
            "title: invalid type: null, expected a string at line 1 column 13");
  EXPECT_EQ(body_error<http_terminal::RenameBody>("{}"), "missing field `title` at line 1 column 2");
  EXPECT_EQ(body_error<http_terminal::RenameBody>("[]"),
            "invalid length 0, expected struct RenameBody with 1 element at line 1 column 2");
}

// ---- onboarding, marks, cards ----

TEST(OnboardingBodyJson, OnlyThePersonaIsRequired) {
  using http_onboarding::OnboardingBody;
  const auto b = body<OnboardingBody>(R"({"persona":"dev"})");
  EXPECT_EQ(b, (OnboardingBody{"dev", json::Value(), true, true, true}));
  const auto off = body<OnboardingBody>(R"({"persona":"p","office":{"회사":"x"},"samples":false,"channels":false})");
  EXPECT_EQ(off, (OnboardingBody{"p", json::Value::object({{"회사", "x"}}), false, true, false}));
  EXPECT_EQ(body<OnboardingBody>(R"({"persona":"p","office":null})").office, json::Value());
  EXPECT_EQ(body<OnboardingBody>(R"({"persona":"p","office":[1,"a"]})").office, json::Value::array({1, "a"}));
  EXPECT_EQ(body_error<OnboardingBody>(R"({"persona":"p","chips":null})"),
            "chips: invalid type: null, expected a boolean at line 1 column 27");
  EXPECT_EQ(body_error<OnboardingBody>(R"({"office":{}})"), "missing field `persona` at line 1 column 13");
}

TEST(WorkspaceJson, ListsOfEntriesFromTextAndFromValues) {
  using http_marks::Workspace;
  auto list = json::from_value<std::vector<Workspace>>(
      json::Value::array({json::Value::object({{"id", "w1"}, {"name", "일"}, {"icon", "x"}}),
                          json::Value::array({"w2", "집"})}));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, (std::vector<Workspace>{{"w1", "일"}, {"w2", "집"}}));
  auto missing = json::from_value<std::vector<Workspace>>(json::Value::array({json::Value::object({{"id", "w"}})}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `name`");
  EXPECT_EQ(json::to_json_text(std::vector<Workspace>{{"w1", "일"}}), R"([{"id":"w1","name":"일"}])");
}

TEST(SwipeBodyJson, DirectionWordsAndTheOptionIndex) {
  using http_cards::SwipeBody;
  EXPECT_EQ(body<SwipeBody>(R"({"dir":"up","option":2})"),
            (SwipeBody{domain::Swipe::up, 2, std::nullopt, std::nullopt, std::nullopt}));
  // The word may also stand alone as the key of an object.
  EXPECT_EQ(body<SwipeBody>(R"({"dir":{"instruct":null},"note":"짧게","until_ms":-1,"option_label":"a"})"),
            (SwipeBody{domain::Swipe::instruct, std::nullopt, "짧게", -1, "a"}));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"dir":"UP"})",
       "dir: unknown variant `UP`, expected one of `right`, `left`, `up`, `down`, `instruct` at line 1 column 11"},
      {R"({"dir":"sideways"})",
       "dir: unknown variant `sideways`, expected one of `right`, `left`, `up`, `down`, `instruct` at line 1 column 17"},
      {R"({"dir":1})", "dir: invalid type: integer `1`, expected enum Swipe at line 1 column 8"},
      {R"({"dir":"up","option":-1})", "option: invalid value: integer `-1`, expected usize at line 1 column 23"},
      {R"({"dir":"up","option":1.0})", "option: invalid type: floating point `1.0`, expected usize at line 1 column 24"},
      {R"({"option":0})", "missing field `dir` at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<SwipeBody>(c.text), c.error) << c.text;
}

// ---- attachments, screen, adb, kg ----

TEST(SmallBodiesJson, DefaultsAndRequiredKeys) {
  EXPECT_EQ(body<http_attachments::ClaimBody>(R"({"key":"k","name":"a.pdf"})"),
            (http_attachments::ClaimBody{"k", "a.pdf", ""}));
  EXPECT_EQ(body_error<http_attachments::ClaimBody>(R"({"key":"k"})"), "missing field `name` at line 1 column 11");
  EXPECT_EQ(body<host::AdbDoor>(R"({"ip":"192.168.0.7","port":5555})"), (host::AdbDoor{"192.168.0.7", 5555, 0}));
  EXPECT_EQ(body_error<host::AdbDoor>(R"({"ip":"a","port":70000})"),
            "port: invalid value: integer `70000`, expected u16 at line 1 column 22");
  EXPECT_EQ(body<http_screen::ClickBody>(R"({"x":3,"y":0.25})"), (http_screen::ClickBody{3.0, 0.25, std::nullopt}));
  EXPECT_EQ(body_error<http_screen::ClickBody>(R"({"x":3})"), "missing field `y` at line 1 column 7");
  EXPECT_EQ(body<http_screen::TypeBody>(R"({"text":"한글"})").text, "한글");
  EXPECT_EQ(body<http_screen::KeyBody>(R"(["Enter"])").key, "Enter");
  EXPECT_EQ(body<http_power::PowerReq>(R"({"action":"sleep"})").action, "sleep");
  EXPECT_EQ(body_error<http_power::PowerReq>("[]"),
            "invalid length 0, expected struct PowerReq with 1 element at line 1 column 2");
  EXPECT_EQ(body<kg::Decision>(R"({"ids":[1,-2],"ok":false})"), (kg::Decision{{1, -2}, false, std::nullopt}));
  EXPECT_EQ(body_error<kg::Decision>(R"({"ids":[1]})"), "missing field `ok` at line 1 column 11");
}

// ---- terminal ----

TEST(OpenBodyJson, RefusesKeysItDoesNotKnow) {
  using http_terminal::OpenBody;
  EXPECT_EQ(body<OpenBody>(R"({"kind":"shell","cols":80,"rows":24,"cwd":"/tmp"})"),
            (OpenBody{"shell", "/tmp", 80, 24, std::nullopt}));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"shell","cols":80,"rows":24,"cwd":"/tmp","extra":1})",
       "unknown field `extra`, expected one of `kind`, `cwd`, `cols`, `rows`, `title` at line 1 column 56"},
      // Refused as soon as it is met, before the rest of the body is looked at.
      {R"({"colour":1,"kind":5})",
       "unknown field `colour`, expected one of `kind`, `cwd`, `cols`, `rows`, `title` at line 1 column 9"},
      {R"({"kind":"shell","cols":"80","rows":24})",
       R"(cols: invalid type: string "80", expected u32 at line 1 column 27)"},
      {R"({"kind":"shell","cols":4294967296,"rows":24})",
       "cols: invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"kind":"claude","cols":80})", "missing field `rows` at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error<OpenBody>(c.text), c.error) << c.text;
  // The same key in any other body is skipped.
  EXPECT_EQ(body<http_terminal::RenameBody>(R"({"title":"t","extra":1})").title, "t");
  EXPECT_EQ(body<OpenBody>(R"(["claude",null,100,30,"작업"])"), (OpenBody{"claude", std::nullopt, 100, 30, "작업"}));
}

TEST(OpenBodyJson, SizesPast16BitsAreClampedNotWrapped) {
  using http_terminal::clamp_size;
  EXPECT_EQ(clamp_size(0), 0);
  EXPECT_EQ(clamp_size(500), 500);
  EXPECT_EQ(clamp_size(65535), 65535);
  EXPECT_EQ(clamp_size(65536), 65535);  // wrapping would give 0
  EXPECT_EQ(clamp_size(65616), 65535);  // wrapping would give 80
  EXPECT_EQ(clamp_size(4294967295u), 65535);
}

// ---- fleet ----

TEST(FleetBodiesJson, AloneTheNodeReadsWithTheDefaults) {
  const char* only_node = R"({"node":"mac-1"})";
  EXPECT_EQ(body<http_fleet::claim::Cordon>(only_node), (http_fleet::claim::Cordon{"mac-1", std::nullopt, true}));
  EXPECT_EQ(body<http_fleet::claim::ClaimReq>(only_node),
            (http_fleet::claim::ClaimReq{"mac-1", std::nullopt, std::nullopt, 0, false, false}));
  EXPECT_EQ(body<http_fleet::admin::DrainReq>(only_node), (http_fleet::admin::DrainReq{"mac-1", std::nullopt}));
  EXPECT_EQ(body_error<http_fleet::admin::LabelReq>(only_node), "missing field `key` at line 1 column 16");
  EXPECT_EQ(body<http_fleet::admin::LabelReq>(R"({"node":"n","key":"zone","value":null})"),
            (http_fleet::admin::LabelReq{"n", "zone", std::nullopt}));

  EXPECT_EQ(body<http_fleet::claim::ClaimReq>(R"({"node":"n","session":"s","ttl_s":5,"wait_s":9,"release":true,"force":true})"),
            (http_fleet::claim::ClaimReq{"n", "s", 5, 9, true, true}));
  // The array may end where only keys with a default are left.
  EXPECT_EQ(body<http_fleet::claim::ClaimReq>(R"(["n",null,60])"), (http_fleet::claim::ClaimReq{"n", std::nullopt, 60, 0, false, false}));
  EXPECT_EQ(body_error<http_fleet::claim::ClaimReq>(R"(["n"])"),
            "invalid length 1, expected struct ClaimReq with 6 elements at line 1 column 5");
  EXPECT_EQ(body<http_fleet::claim::Cordon>(R"(["n",null])"), (http_fleet::claim::Cordon{"n", std::nullopt, true}));
  EXPECT_EQ(body_error<http_fleet::claim::ClaimReq>("[]"),
            "invalid length 0, expected struct ClaimReq with 6 elements at line 1 column 2");
  EXPECT_EQ(body_error<http_fleet::claim::ClaimReq>(R"({"node":"n","release":null})"),
            "release: invalid type: null, expected a boolean at line 1 column 26");
  EXPECT_EQ(body_error<http_fleet::claim::Cordon>(R"({"on":false})"), "missing field `node` at line 1 column 12");
}

TEST(FleetBodiesJson, DesiredAttributesAreAMapOfAnyValues) {
  using http_fleet::admin::DesiredReq;
  // Missing and null remove the desired state; an empty object keeps one that wants nothing.
  EXPECT_EQ(body<DesiredReq>("{}").attrs, std::nullopt);
  EXPECT_EQ(body<DesiredReq>(R"({"attrs":null})").attrs, std::nullopt);
  EXPECT_EQ(body<DesiredReq>(R"({"attrs":{}})").attrs, (std::map<std::string, json::Value>{}));
  const auto d = body<DesiredReq>(R"({"attrs":{"perm.screen":"granted","n":[1,{"a":null}]}})");
  ASSERT_EQ(d.attrs->size(), 2u);
  EXPECT_EQ(d.attrs->at("perm.screen"), json::Value("granted"));
  EXPECT_EQ(d.attrs->at("n"), json::Value::array({1, json::Value::object({{"a", nullptr}})}));
  EXPECT_EQ(body_error<DesiredReq>(R"({"attrs":["a"]})"), "attrs: invalid type: sequence, expected a map at line 1 column 9");
  EXPECT_EQ(body<DesiredReq>(R"([{"a":1}])").attrs->at("a"), json::Value(1));
}

TEST(FleetBodiesJson, EnrolAndGrantBodies) {
  using http_fleet::admin::EnrollReq;
  using http_fleet::admin::GrantReq;
  using domain::fleet_access::Privilege;
  EXPECT_EQ(body<EnrollReq>(R"({"node":"pi","x":1})"), (EnrollReq{"pi", ""}));
  EXPECT_EQ(body<EnrollReq>(R"(["pi","Linux"])"), (EnrollReq{"pi", "Linux"}));
  EXPECT_EQ(body<GrantReq>(R"(["kim","manage",["*","pi"]])"), (GrantReq{"kim", Privilege::manage, {"*", "pi"}}));
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"os":"linux"})", "missing field `node`"},
      {R"({"node":"a","node":"b"})", "duplicate field `node`"},
      {R"({"node":1})", "invalid type"},
      {R"("pi")", "struct EnrollReq"},
  };
  for (const auto& c : cases) EXPECT_NE(body_error<EnrollReq>(c.text).find(c.error), std::string::npos) << c.text;
  const std::vector<Case> grant_cases = {
      {R"({"subject":"kim","privilege":"Manage","nodes":["*"]})", "unknown variant `Manage`, expected one of `view`, `operate`, `manage`, `administer`"},
      {R"({"subject":"kim","privilege":"view"})", "missing field `nodes`"},
      {R"({"subject":"kim","privilege":"view","nodes":"*"})", "invalid type"},
      {"7", "struct GrantReq"},
  };
  for (const auto& c : grant_cases) EXPECT_NE(body_error<GrantReq>(c.text).find(c.error), std::string::npos) << c.text;
}

// ---- queries ----

TEST(QueryRecords, ThreadsListQuery) {
  using http_threads::ListQuery;
  EXPECT_EQ(query<ListQuery>("limit=20&archived=true&before=1700000000000"),
            (ListQuery{20, true, 1700000000000, std::nullopt}));
  EXPECT_EQ(query<ListQuery>("before=-5"), (ListQuery{std::nullopt, std::nullopt, -5, std::nullopt}));
  EXPECT_EQ(query<ListQuery>("limit=%2B20&colour=red"), (ListQuery{20, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(query<ListQuery>("before=5&before_id=019b-%2Fa"), (ListQuery{std::nullopt, std::nullopt, 5, "019b-/a"}));
  EXPECT_EQ(query<ListQuery>(""), ListQuery{});
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"archived=yes", "provided string was not `true` or `false`"},
      {"archived=1", "provided string was not `true` or `false`"},
      {"limit=-1", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit=4294967296", "number too large to fit in target type"},
      {"limit=5&limit=6", "duplicate field `limit`"},
      {"before=-9223372036854775809", "number too small to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_error<ListQuery>(c.query), c.error) << c.query;
}

TEST(QueryRecords, TextKeysDecodedAndDefaulted) {
  EXPECT_EQ(query<http_threads::SearchQuery>("q=").q, "");
  EXPECT_EQ(query<http_threads::SearchQuery>("limit=3"), (http_threads::SearchQuery{"", 3}));
  EXPECT_EQ(query<http_threads::SearchQuery>("q=a+b").q, "a b");
  EXPECT_EQ(query<http_threads::SearchQuery>("q=%EB%B9%8C%EB%93%9C%2B1").q, "빌드+1");
  EXPECT_EQ(query<http_context::Open>("path=").path, "");
  EXPECT_EQ(query<http_context::Open>("path=docs%2Fa.md").path, "docs/a.md");
  EXPECT_EQ(query_error<http_context::Open>("other=1"), "missing field `path`");
  // The cards list's `all` is a text: any value means present.
  EXPECT_EQ(query<http_cards::ListQuery>("all=false").all, "false");
  EXPECT_EQ(query<http_cards::ListQuery>("all").all, "");
  EXPECT_EQ(query<http_cards::ListQuery>("limit=7"), (http_cards::ListQuery{std::nullopt, 7}));
  EXPECT_EQ(query<http_threads::MessagesQuery>("before=m9&since=m1&limit=50"),
            (http_threads::MessagesQuery{50, "m9", "m1"}));
  EXPECT_EQ(query<http_events::EventsQuery>("thread=t&last=17-42&token=v"), (http_events::EventsQuery{"t", "v", "17-42"}));
}

TEST(QueryRecords, NumbersOfTheOtherRoutes) {
  EXPECT_EQ(query<http_terminal::WsQuery>("ticket=abc&since=18446744073709551615&cols=120&rows=40"),
            (http_terminal::WsQuery{"abc", 18446744073709551615u, 120, 40}));
  EXPECT_EQ(query_error<http_terminal::WsQuery>("since=18446744073709551616"), "number too large to fit in target type");
  EXPECT_EQ(query<http_usage::UsageQuery>("days=0&top=200"), (http_usage::UsageQuery{0, 200}));
  EXPECT_EQ(query_error<http_usage::UsageQuery>("days=7d"), "invalid digit found in string");
  EXPECT_EQ(query<http_screen::ScreenQuery>("w=1280&token=t"), (http_screen::ScreenQuery{1280, "t"}));
  EXPECT_EQ(query<host::ListQuery>("top=5").top, 5u);
  EXPECT_EQ(query<http_fleet::claim::AuditQuery>("n=50&node=mac-1&acts=true"),
            (http_fleet::claim::AuditQuery{50, "mac-1", true}));
  EXPECT_EQ(query_error<http_fleet::claim::AuditQuery>("n=many"), "invalid digit found in string");
  EXPECT_EQ(query<http_api::FilesQuery>("limit=0").limit, 0u);
  EXPECT_EQ(query<http_attachments::TokenQuery>("token=a%3Db").token, "a=b");
  EXPECT_EQ(query<kg::InboxQuery>("proj=%ED%95%A0+%EC%9D%BC").proj, "할 일");
  EXPECT_EQ(query<http_marks::WsQuery>("ws=home").ws, "home");
  EXPECT_EQ(query<http_terminal::EventsQuery>("token=").token, "");
}

// ---- the card-option filter and the relay check ----

TEST(CardPromptOptionMatches, LabelMustBeFilledAndKindAllowed) {
  auto opt = [](json::Value label, std::optional<json::Value> kind) {
    json::Value o = json::Value::object({{"label", std::move(label)}});
    if (kind) o["kind"] = std::move(*kind);
    return o;
  };
  struct Case {
    json::Value option;
    bool kept;
  };
  const Case cases[] = {
      {opt("답장하기", json::Value("reply")), true},
      {opt("x", json::Value("research")), true},
      {opt(3, json::Value("ship")), true},
      {opt(true, json::Value("share")), true},
      {opt(json::Value::array(), json::Value("review")), true},
      {opt("", json::Value("reply")), false},
      {opt(nullptr, json::Value("reply")), false},
      {opt(false, json::Value("reply")), false},
      {opt("x", json::Value("Reply")), false},
      {opt("x", json::Value("close")), false},
      {opt("x", json::Value("keep")), false},
      {opt("x", std::nullopt), false},
      {opt("x", json::Value(7)), false},
      {json::Value::object({{"kind", "reply"}}), false},
      {json::Value("reply"), false},
      {json::Value::array({"x", "reply"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card_prompt_option_matches(model_option_kinds, c.option), c.kept) << json::write(c.option);
  }
  // Without a kind (or with a kind that is no text) the kind is the empty word.
  const std::string_view with_empty[] = {"reply", ""};
  EXPECT_TRUE(card_prompt_option_matches(with_empty, opt("x", std::nullopt)));
  EXPECT_TRUE(card_prompt_option_matches(with_empty, opt("x", json::Value(7))));
  EXPECT_FALSE(card_prompt_option_matches(with_empty, opt("", std::nullopt)));
}

TEST(RequireRelay, SwitchedOffWithoutARelay) {
  struct Relay {
    std::string bucket;
  };
  const std::optional<Relay> none;
  auto off = http_attachments::require_relay(none);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(off.error().text, "이 허브는 큰 파일 올리기를 꺼 두었어요");
  const std::optional<Relay> some = Relay{"b"};
  auto on = http_attachments::require_relay(some);
  ASSERT_TRUE(on);
  EXPECT_EQ((*on)->bucket, "b");
  EXPECT_FALSE(http_attachments::require_relay(static_cast<const Relay*>(nullptr)));
}

}  // namespace
}  // namespace tavrel::adapters

namespace tavrel::adapters {
namespace {

// A JSON body read by a route takes what it builds from the request's hold on the body budget: twice over for a
// route that takes a free value (it builds its own records from it), and refused 413 when that could never fit the
// budget, 503 while others hold the room.
TEST(BodyReadRoom, ARouteReadTakesFromTheRequestsHoldOnTheBudget) {
  std::string numbers = "[";
  for (int i = 0; i < 50'000; ++i) numbers += i == 0 ? "0" : ",0";
  numbers += "]";
  auto request_with = [&](http::BudgetHold& hold) {
    http::Request r;
    r.headers.add("content-type", "application/json");
    r.body = numbers;
    r.build_room = &hold;
    return r;
  };
  constexpr std::size_t kBudget = 64 << 20;
  http::BudgetShares used({.budget = kBudget, .owner_room = 0, .share = kBudget});
  std::size_t value_alone = 0;
  {
    http::BudgetHold hold(used);
    ASSERT_TRUE(json::from_json_text<json::Value>(numbers, &hold));
    value_alone = hold.held();
  }
  {
    http::BudgetHold hold(used);
    auto request = request_with(hold);
    ASSERT_TRUE(http_api::read_json<json::Value>(request));
    EXPECT_GE(hold.held(), 2 * value_alone - 2 * 64 * 1024);
    EXPECT_LE(hold.held(), 2 * value_alone + 2 * 64 * 1024);
  }
  EXPECT_EQ(used.used(), 0u);  // given back with the request

  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t held_by_others;
    unsigned status;
    const char* text;
  };
  const Case cases[] = {
      {"could never fit", value_alone, 0, 413, "Failed to buffer the request body: length limit exceeded"},
      {"others hold the room", kBudget, kBudget - value_alone, 503,
       "Failed to buffer the request body: no room in the body budget now"},
  };
  for (const auto& c : cases) {
    http::BudgetShares shared({.budget = c.budget, .owner_room = 0, .share = c.budget});
    http::BudgetHold others(shared);
    ASSERT_TRUE(others.try_grow_to(c.held_by_others));
    http::BudgetHold hold(shared);
    auto request = request_with(hold);
    auto read = http_api::read_json<json::Value>(request);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().status, c.status) << c.name;
    EXPECT_EQ(read.error().body.bytes(), c.text) << c.name;
    EXPECT_LE(shared.used(), c.budget) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::adapters
