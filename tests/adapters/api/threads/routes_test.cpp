#include "adapters/api/threads/routes.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <utility>

#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/events/stream.hpp"
#include "adapters/http/test_util.hpp"
#include "domain/chat/thread_json.hpp"
#include "domain/search/find.hpp"

namespace tavrel::adapters::http_threads {
namespace {

using testing::Answer;
using testing::ChatHub;

constexpr std::string_view kGone = R"({"error":"갈래가 없어졌어요. 목록을 새로 고쳐 주세요"})";

std::string json_text(std::string_view text) { return json::write(json::Value(text)); }

std::string text_body(std::string_view text) { return "{\"text\":" + json_text(text) + "}"; }

// Percent-encodes every byte outside the unreserved set (for Korean search texts in a query).
std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  if (const auto* o = v.if_object()) {
    for (const auto& [k, _] : *o) out.push_back(k);
  }
  return out;
}

class ChatRoutes : public ::testing::Test {
 protected:
  // Opens a thread with its first message; the answer keeps streaming until the test finishes the turns.
  Answer open_thread(std::string_view text) {
    Answer a = hub.send_json("POST", "/api/threads", text_body(text));
    EXPECT_EQ(a.status, 200u) << a.body;
    return a;
  }
  std::string open_thread_id(std::string_view text) { return open_thread(text).json.get("thread").get("id").as_string(); }

  json::Value messages_of(const std::string& thread_id, std::string_view query = "") {
    Answer a = hub.call("GET", "/api/threads/" + thread_id + "/messages" + std::string(query));
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json.get("messages");
  }

  std::optional<domain::Thread> stored_thread(const std::string& id) {
    auto t = hub.run(hub.stores.threads->get(id));
    return t ? *t : std::nullopt;
  }

  ChatHub hub;
};

// ---- threads and messages ----

TEST_F(ChatRoutes, ANewThreadAnswersWithTheThreadAndBothMessagesAndTheAnswerIsStored) {
  Answer sent = open_thread("안녕 하세요");
  EXPECT_EQ(keys_of(sent.json), (std::vector<std::string>{"agent_message", "queued", "thread", "user_message"}));
  EXPECT_TRUE(sent.body.starts_with("{\"agent_message\":{\"attachments\":[],\"author\":\"agent\""));  // sorted keys
  EXPECT_EQ(sent.json.get("queued"), json::Value(false));
  const std::string id = sent.json.get("thread").get("id").as_string();
  EXPECT_EQ(sent.json.get("user_message").get("thread_id").as_string(), id);
  EXPECT_EQ(sent.json.get("user_message").get("text").as_string(), "안녕 하세요");
  EXPECT_EQ(sent.json.get("agent_message").get("delivery").as_string(), "streaming");

  hub.finish_turns();
  json::Value messages = messages_of(id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.at(0).get("id"), sent.json.get("user_message").get("id"));
  EXPECT_EQ(messages.at(1).get("id"), sent.json.get("agent_message").get("id"));
  EXPECT_EQ(messages.at(1).get("text").as_string(), "받았습니다: 안녕 하세요");
  EXPECT_EQ(messages.at(1).get("delivery").as_string(), "done");

  Answer list = hub.call("GET", "/api/threads");
  ASSERT_EQ(list.status, 200u);
  ASSERT_EQ(list.json.get("threads").size(), 1u);
  EXPECT_EQ(list.json.get("threads").at(0).get("id").as_string(), id);
  EXPECT_EQ(list.json.get("threads").at(0).get("message_count").as_u64(), 2u);
}

TEST_F(ChatRoutes, ListAnswersCarryAnETagAndAnswer304ToIt) {
  const std::string id = open_thread_id("첫 말");
  hub.finish_turns();
  for (const std::string& target : std::vector<std::string>{"/api/threads", "/api/threads/" + id + "/messages"}) {
    Answer full = hub.call("GET", target);
    ASSERT_EQ(full.status, 200u);
    const std::string etag = testing::header_or(full.response, "etag");
    EXPECT_EQ(etag, http::etag_of(full.body)) << target;
    Answer again = hub.call("GET", target, {}, {{"if-none-match", "W/" + etag}});
    EXPECT_EQ(again.status, 304u) << target;
    EXPECT_TRUE(again.body.empty());
  }
  Answer unknown = hub.call("GET", "/api/threads/no-such-thread/messages");
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_EQ(unknown.body, R"({"attachments":[],"messages":[]})");
}

// A messages read names the point of the event stream it reflects, and shows an answer still streaming exactly as
// its deltas up to that point made it, whatever the store holds yet; the page and the deltas after the point then
// make each delta's text once.
TEST_F(ChatRoutes, AMessagesReadNamesTheStreamPointItReflects) {
  Answer sent = open_thread("하나 둘 셋 넷 다섯");
  const std::string id = sent.json.get("thread").get("id").as_string();
  const std::string answer = sent.json.get("agent_message").get("id").as_string();
  hub.engine_clock->advance(ChatHub::kEngineStepMs);
  hub.settle();
  // A piece on the stream that the store has not taken yet.
  hub.bus->publish(domain::ChatEvent{domain::chat_event::MessageDelta{id, answer, "<끼움>"}});

  const auto deltas = [&](std::uint64_t after, std::optional<std::uint64_t> upto) {
    auto replay = hub.bus->replay_since(app::BusPosition{hub.bus->boot_id(), 0});
    std::string text;
    for (const auto& item : replay.missed.value()) {
      const auto* d = std::get_if<domain::chat_event::MessageDelta>(item.event.get());
      if (d && d->message_id == answer && item.seq > after && (!upto || item.seq <= *upto)) text += d->delta;
    }
    return text;
  };
  const auto mark_of = [&](const Answer& a) {
    auto parsed = events::parse_event_id(testing::header_or(a.response, "x-last-event-id"));
    EXPECT_TRUE(parsed) << a.body;
    EXPECT_EQ(parsed.value_or(std::make_pair(std::string(), 0)).first, hub.bus->boot_id());
    return parsed ? parsed->second : 0;
  };

  Answer page = hub.call("GET", "/api/threads/" + id + "/messages");
  ASSERT_EQ(page.status, 200u);
  const std::uint64_t mark = mark_of(page);
  const json::Value shown = page.json.get("messages").at(1);
  EXPECT_EQ(shown.get("delivery").as_string(), "streaming");
  EXPECT_EQ(shown.get("text").as_string(), deltas(0, mark));
  EXPECT_NE(shown.get("text").as_string().find("<끼움>"), std::string::npos);

  hub.finish_turns();
  EXPECT_EQ(shown.get("text").as_string() + deltas(mark, std::nullopt), deltas(0, std::nullopt));

  // Once nothing streams, a 304 names the current point too.
  Answer done = hub.call("GET", "/api/threads/" + id + "/messages");
  ASSERT_EQ(done.status, 200u);
  Answer again = hub.call("GET", "/api/threads/" + id + "/messages", {}, {{"if-none-match", testing::header_or(done.response, "etag")}});
  EXPECT_EQ(again.status, 304u);
  EXPECT_EQ(mark_of(again), mark_of(done));
  EXPECT_GT(mark_of(done), mark);
}

// The kept validators answer a conditional request exactly as a list read from the store would, after every kind
// of write: the old ETag gets 304 only while the list is unchanged, and a changed list comes whole with its new
// ETag. Each case changes at least one of the two lists.
TEST(ListETags, AKeptETagFollowsEveryWriteToTheLists) {
  struct Ctx {
    ChatHub& hub;
    std::string id;     // an idle thread with one answered message
    std::string agent;  // the answer the case's prepare step left streaming, if any
  };
  auto send = [](Ctx& c, std::string method, std::string target, std::string body, unsigned want) {
    Answer a = c.hub.send_json(std::move(method), std::move(target), std::move(body));
    EXPECT_EQ(a.status, want) << a.body;
    return a;
  };
  auto nothing = [](Ctx&) {};
  auto start_answer = [&](Ctx& c) {
    Answer a = send(c, "POST", "/api/threads/" + c.id + "/messages", text_body("다음 말"), 200);
    c.agent = a.json.get("agent_message").get("id").as_string();
  };
  struct Case {
    std::string_view name;
    std::function<void(Ctx&)> prepare;  // before the ETags are taken
    std::function<void(Ctx&)> write;
  };
  const std::vector<Case> cases = {
      {"thread created", nothing, [&](Ctx& c) { send(c, "POST", "/api/threads", text_body("새 갈래"), 200); }},
      {"renamed", nothing,
       [&](Ctx& c) { send(c, "PUT", "/api/threads/" + c.id + "/title", R"({"title":"새 이름"})", 200); }},
      {"pinned", nothing, [&](Ctx& c) { send(c, "PUT", "/api/threads/" + c.id + "/marks", R"({"pinned":true})", 200); }},
      {"archived", nothing,
       [&](Ctx& c) { send(c, "PUT", "/api/threads/" + c.id + "/marks", R"({"archived":true})", 200); }},
      {"message sent and answered", nothing,
       [&](Ctx& c) {
         send(c, "POST", "/api/threads/" + c.id + "/messages", text_body("또 한 마디"), 200);
         c.hub.finish_turns();
       }},
      {"piece appended to a streaming answer", start_answer,
       [](Ctx& c) {
         // As a turn does it: on the event stream, then in the store (a page shows a streaming answer as the
         // stream made it).
         c.hub.bus->publish(domain::ChatEvent{domain::chat_event::MessageDelta{c.id, c.agent, " 조각"}});
         EXPECT_TRUE(c.hub.run(c.hub.stores.messages->stream_append(c.agent, " 조각")));
       }},
      {"streaming answer closed", start_answer, [](Ctx& c) { c.hub.finish_turns(); }},
      {"message stored", nothing,
       [](Ctx& c) {
         domain::Message m;
         m.id = "01900000-0000-7000-8000-00000000abcd";
         m.thread_id = c.id;
         m.text = "바깥에서 온 말";
         m.created_at_ms = c.hub.clock->now_ms();
         EXPECT_TRUE(c.hub.run(c.hub.stores.messages->append(m)));
       }},
      {"thread removed", nothing, [&](Ctx& c) { send(c, "DELETE", "/api/threads/" + c.id, "", 204); }},
  };

  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ChatHub hub;
    Ctx c{hub, {}, {}};
    c.id = send(c, "POST", "/api/threads", text_body("첫 말"), 200).json.get("thread").get("id").as_string();
    hub.finish_turns();
    test.prepare(c);
    const std::vector<std::string> targets = {"/api/threads", "/api/threads?archived=true",
                                              "/api/threads/" + c.id + "/messages"};
    std::vector<std::string> before;
    for (const auto& target : targets) {
      Answer a = hub.call("GET", target);
      ASSERT_EQ(a.status, 200u) << target;
      before.push_back(testing::header_or(a.response, "etag"));
      // Asked again unchanged: the kept ETag answers.
      EXPECT_EQ(hub.call("GET", target, {}, {{"if-none-match", before.back()}}).status, 304u) << target;
    }

    test.write(c);

    bool changed = false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      Answer kept = hub.call("GET", targets[i], {}, {{"if-none-match", before[i]}});
      auto etags = std::exchange(hub.state.list_etags, nullptr);
      Answer read = hub.call("GET", targets[i], {}, {{"if-none-match", before[i]}});
      hub.state.list_etags = std::move(etags);
      EXPECT_EQ(kept.status, read.status) << targets[i];
      EXPECT_EQ(kept.body, read.body) << targets[i];
      EXPECT_EQ(testing::header_or(kept.response, "etag"), testing::header_or(read.response, "etag")) << targets[i];
      changed = changed || read.status == 200;
    }
    EXPECT_TRUE(changed) << "the write changed neither list";
  }
}

// The kept ETag is answered without reading the store: rows changed behind the write count's back stay unseen
// until the next counted write.
TEST(ListETags, AMatchingRequestIsAnsweredWithoutReadingTheStore) {
  ChatHub hub;
  Answer opened = hub.send_json("POST", "/api/threads", text_body("첫 말"));
  ASSERT_EQ(opened.status, 200u);
  const std::string id = opened.json.get("thread").get("id").as_string();
  hub.finish_turns();
  Answer full = hub.call("GET", "/api/threads");
  const std::string etag = testing::header_or(full.response, "etag");

  ASSERT_TRUE(hub.run(hub.uncounted.threads->set_title(id, "몰래 바꾼 이름")));
  Answer unseen = hub.call("GET", "/api/threads", {}, {{"if-none-match", etag}});
  EXPECT_EQ(unseen.status, 304u);
  EXPECT_EQ(testing::header_or(unseen.response, "etag"), etag);
  // Another ETag, or none, still reads the store.
  EXPECT_NE(hub.call("GET", "/api/threads", {}, {{"if-none-match", "\"0\""}}).body, full.body);

  ASSERT_TRUE(hub.run(hub.stores.threads->set_title_pinned(id, true)));
  Answer seen = hub.call("GET", "/api/threads", {}, {{"if-none-match", etag}});
  EXPECT_EQ(seen.status, 200u);
  EXPECT_NE(seen.body.find("몰래 바꾼 이름"), std::string::npos);
}

TEST_F(ChatRoutes, ThreadListFiltersByArchivedMarkAndTimeAndClampsTheLimit) {
  std::vector<std::string> ids;
  for (std::string_view text : {"하나", "둘", "셋"}) {
    ids.push_back(open_thread_id(text));
    hub.finish_turns();
    hub.clock->advance(1000);
  }
  domain::DisplayUpdate archive;
  archive.archived = true;
  ASSERT_TRUE(hub.run(hub.chat->update_display(ids[0], archive)));

  auto listed = [&](std::string query) {
    Answer a = hub.call("GET", "/api/threads" + query);
    EXPECT_EQ(a.status, 200u) << query << ": " << a.body;
    std::vector<std::string> out;
    for (const auto& t : a.json.get("threads").as_array()) out.push_back(t.get("id").as_string());
    return out;
  };
  EXPECT_EQ(listed("").size(), 3u);  // archived ones included
  EXPECT_EQ(listed("?archived=false"), (std::vector<std::string>{ids[2], ids[1]}));
  EXPECT_EQ(listed("?archived=true"), (std::vector<std::string>{ids[0]}));
  EXPECT_EQ(listed("?limit=0").size(), 1u);
  EXPECT_EQ(listed("?limit=100000&unknown=1").size(), 3u);
  const std::int64_t newest = stored_thread(ids[2])->updated_at_ms;
  EXPECT_EQ(listed("?before=" + std::to_string(newest)), (std::vector<std::string>{ids[1], ids[0]}));

  for (std::string bad : {"?limit=abc", "?limit=-1", "?limit=", "?archived=1", "?limit=1&limit=2"}) {
    Answer a = hub.call("GET", "/api/threads" + bad);
    EXPECT_EQ(a.status, 400u) << bad;
    EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string")) << bad << ": " << a.body;
  }
}

TEST_F(ChatRoutes, MessagesReadAWindowWithSinceAndBefore) {
  const std::string id = open_thread_id("하나");
  hub.finish_turns();
  ASSERT_EQ(hub.send_json("POST", "/api/threads/" + id + "/messages", text_body("둘")).status, 200u);
  hub.finish_turns();
  json::Value all = messages_of(id);
  ASSERT_EQ(all.size(), 4u);
  auto ids = [](const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& m : list.as_array()) out.push_back(m.get("id").as_string());
    return out;
  };
  const auto every = ids(all);
  EXPECT_EQ(ids(messages_of(id, "?since=" + every[1])), (std::vector<std::string>{every[1], every[2], every[3]}));
  EXPECT_EQ(ids(messages_of(id, "?before=" + every[1])), (std::vector<std::string>{every[0]}));
  EXPECT_EQ(ids(messages_of(id, "?since=" + every[1] + "&before=" + every[3])),
            (std::vector<std::string>{every[1], every[2]}));
  EXPECT_EQ(ids(messages_of(id, "?limit=1")), (std::vector<std::string>{every[3]}));
  EXPECT_EQ(ids(messages_of(id, "?since=")).size(), 4u);  // an empty `since` reads from the first message on
}

TEST_F(ChatRoutes, MessagesComeWithTheRecordsOfTheirAttachments) {
  auto saved = hub.run(hub.chat->save_upload("any", "메모.txt", "text/plain", "내용"));
  ASSERT_TRUE(saved) << saved.error().text;
  // Blank text is fine when an attachment comes along; the text goes on unchanged.
  Answer sent = hub.send_json("POST", "/api/threads",
                              R"({"text":"   ","attachments":[)" + json_text(saved->id) + "," + json_text(saved->id) + "]}");
  ASSERT_EQ(sent.status, 200u) << sent.body;
  EXPECT_EQ(sent.json.get("user_message").get("text").as_string(), "   ");
  hub.finish_turns();
  Answer a = hub.call("GET", "/api/threads/" + sent.json.get("thread").get("id").as_string() + "/messages");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(keys_of(a.json), (std::vector<std::string>{"attachments", "messages"}));
  ASSERT_GE(a.json.get("attachments").size(), 1u);
  const json::Value& record = a.json.get("attachments").at(0);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"content_type", "file_name", "id", "size_bytes", "stored_name"}));
  EXPECT_EQ(record.get("id").as_string(), saved->id);
  EXPECT_EQ(record.get("file_name").as_string(), "메모.txt");
}

TEST_F(ChatRoutes, RenameTrimsAndPinsAndABlankTitleOnlyClearsThePin) {
  const std::string id = open_thread_id("이름 없는 갈래");
  hub.finish_turns();
  auto live = hub.bus->subscribe();
  const std::string target = "/api/threads/" + id + "/title";

  Answer named = hub.send_json("PUT", target, R"({"title":"  새 이름  "})");
  ASSERT_EQ(named.status, 200u) << named.body;
  EXPECT_EQ(keys_of(named.json), (std::vector<std::string>{"thread"}));
  EXPECT_EQ(named.json.get("thread").get("title").as_string(), "새 이름");
  EXPECT_TRUE(*hub.run(hub.stores.threads->title_pinned(id)));
  auto event = live->try_next();
  ASSERT_TRUE(event.has_value());
  const auto& shared = std::get<app::SharedEvent>(*event);
  EXPECT_EQ(domain::type_text(*shared), "thread_updated");

  for (std::string body : {R"({"title":"   "})", "{}", R"({"title":null})", "[null]"}) {
    Answer cleared = hub.send_json("PUT", target, body);
    ASSERT_EQ(cleared.status, 200u) << body;
    EXPECT_EQ(cleared.json.get("thread").get("title").as_string(), "새 이름") << body;
    EXPECT_FALSE(*hub.run(hub.stores.threads->title_pinned(id))) << body;
  }
  Answer from_array = hub.send_json("PUT", target, R"(["배열 이름"])");
  EXPECT_EQ(from_array.json.get("thread").get("title").as_string(), "배열 이름");

  Answer gone = hub.send_json("PUT", "/api/threads/no-such-thread/title", R"({"title":"x"})");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, kGone);
  EXPECT_EQ(hub.call("PUT", target, R"({"title":"x"})", {{"content-type", "text/plain"}}).status, 415u);
  EXPECT_EQ(hub.send_json("PUT", target, R"({"title":5})").status, 422u);
  EXPECT_EQ(hub.send_json("PUT", target, "[]").status, 422u);  // the array form has to hold the title
  EXPECT_EQ(hub.send_json("PUT", target, R"({"title":)").status, 400u);
}

TEST_F(ChatRoutes, DeleteStopsTheRunningAnswerAndAnswers204Then404) {
  const std::string id = open_thread_id("지울 갈래");
  ASSERT_EQ(hub.chat->running_threads(), (std::vector<std::string>{id}));
  Answer first = hub.call("DELETE", "/api/threads/" + id);
  EXPECT_EQ(first.status, 204u);
  EXPECT_TRUE(first.body.empty());
  EXPECT_TRUE(hub.chat->running_threads().empty());
  EXPECT_FALSE(stored_thread(id).has_value());
  Answer second = hub.call("DELETE", "/api/threads/" + id);
  EXPECT_EQ(second.status, 404u);
  EXPECT_TRUE(second.body.empty());
}

// ---- sending ----

TEST_F(ChatRoutes, SendRefusalsLeaveNoTrace) {
  auto saved = hub.run(hub.chat->save_upload("any", "a.txt", "text/plain", "x"));
  ASSERT_TRUE(saved);
  std::string twenty_one = "[";
  for (int i = 0; i < 21; ++i) twenty_one += std::string(i ? "," : "") + json_text(saved->id);
  twenty_one += "]";
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string answer;  // the whole body for JSON errors, the leading text for the readers' plain refusals
  };
  const std::vector<Case> cases = {
      {"/api/threads", R"({"text":" \n\t "})", 400,
       R"({"error":"보낼 말이 비었어요. 글이나 첨부를 넣어 주세요"})"},
      {"/api/threads", R"({"text":"x","attachments":)" + twenty_one + "}", 400,
       R"({"error":"첨부는 20개까지 넣을 수 있어요"})"},
      {"/api/threads", R"({"text":"x","client_id":")" + std::string(129, 'a') + "\"}", 400,
       R"({"error":"client_id 는 128자까지 쓸 수 있어요"})"},
      {"/api/threads", R"({"text":"x","attachments":[)" + json_text(saved->id) + R"(,"없는-것"]})", 400,
       R"({"error":"없는 첨부입니다: 없는-것"})"},
      {"/api/threads/no-such-thread/messages", text_body("x"), 404, std::string(kGone)},
      {"/api/threads", R"({"attachments":[]})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"/api/threads", R"({"text":"x","location":{"lat":1}})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/api/threads", R"({"text":"x",)", 400, "Failed to parse the request body as JSON"},
  };
  for (const auto& c : cases) {
    Answer a = hub.send_json("POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.answer.starts_with("{")) {
      EXPECT_EQ(a.body, c.answer) << c.body;
    } else {
      EXPECT_TRUE(a.body.starts_with(c.answer)) << c.body << ": " << a.body;
    }
  }
  Answer plain = hub.call("POST", "/api/threads", text_body("x"), {{"content-type", "text/plain"}});
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(hub.call("GET", "/api/threads").json.get("threads").size(), 0u);
}

TEST_F(ChatRoutes, SendAcceptsTheLimitsAndDropsAnImpossibleLocation) {
  std::string hangul;
  for (int i = 0; i < 128; ++i) hangul += "가";
  Answer a = hub.send_json("POST", "/api/threads",
                           R"({"text":"여기","client_id":")" + hangul + R"(","location":{"lat":91,"lon":10}})");
  ASSERT_EQ(a.status, 200u) << a.body;
  hub.finish_turns();
  json::Value messages = messages_of(a.json.get("thread").get("id").as_string());
  EXPECT_EQ(messages.at(1).get("text").as_string(), "받았습니다: 여기");  // no location line reached the engine
}

TEST_F(ChatRoutes, ASendBodyMayComeAsAnArrayThatReachesEveryFieldWithoutADefault) {
  Answer a = hub.send_json("POST", "/api/threads", R"(["배열로 보낸 말",[],null,false,null])");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.json.get("user_message").get("text").as_string(), "배열로 보낸 말");
  // The location and the client id have no default: an array that ends before them opens nothing.
  Answer short_one = hub.send_json("POST", "/api/threads", R"(["짧은 배열"])");
  EXPECT_EQ(short_one.status, 422u);
  EXPECT_EQ(short_one.body, "Failed to deserialize the JSON body into the target type: invalid length 1, expected "
                            "struct SendBody with 5 elements at line 1 column 17");
  EXPECT_EQ(hub.run(hub.stores.threads->list_recent(10))->size(), 1u);
}

TEST_F(ChatRoutes, ARetryWithTheSameClientIdIsADuplicate) {
  const std::string body = R"({"text":"한 번만","client_id":"c-1"})";
  Answer first = hub.send_json("POST", "/api/threads", body);
  ASSERT_EQ(first.status, 200u);
  Answer second = hub.send_json("POST", "/api/threads", body);
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(keys_of(second.json),
            (std::vector<std::string>{"agent_message_id", "duplicate", "thread", "user_message_id"}));
  EXPECT_EQ(second.json.get("duplicate"), json::Value(true));
  EXPECT_EQ(second.json.get("thread").get("id"), first.json.get("thread").get("id"));
  EXPECT_EQ(second.json.get("user_message_id"), first.json.get("user_message").get("id"));
  EXPECT_EQ(second.json.get("agent_message_id"), first.json.get("agent_message").get("id"));
  hub.finish_turns();

  // A blank client id is no client id: both sends go through.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(hub.send_json("POST", "/api/threads", R"({"text":"또","client_id":"  "})").status, 200u);
  hub.finish_turns();
  EXPECT_EQ(hub.call("GET", "/api/threads").json.get("threads").size(), 3u);

  // A duplicate whose thread is gone names no thread.
  ASSERT_EQ(hub.call("DELETE", "/api/threads/" + first.json.get("thread").get("id").as_string()).status, 204u);
  Answer orphan = hub.send_json("POST", "/api/threads", body);
  EXPECT_EQ(orphan.json.get("thread"), json::Value(nullptr));
  EXPECT_EQ(orphan.json.get("user_message_id"), first.json.get("user_message").get("id"));
}

// ---- the send queue ----

TEST_F(ChatRoutes, AQueuedMessageIsAnswered202AndCanBeListedRemovedAndCleared) {
  const std::string id = open_thread_id("오래 걸리는 일");
  const std::string other = open_thread_id("다른 일");
  const std::string messages = "/api/threads/" + id + "/messages";
  Answer queued = hub.send_json("POST", messages, R"({"text":"다음 일","queue":true})");
  ASSERT_EQ(queued.status, 202u) << queued.body;
  EXPECT_EQ(keys_of(queued.json), (std::vector<std::string>{"item", "queue", "queued", "restarting", "thread"}));
  EXPECT_EQ(queued.json.get("queued"), json::Value(true));
  EXPECT_EQ(queued.json.get("restarting"), json::Value(false));
  EXPECT_EQ(queued.json.get("item").get("text").as_string(), "다음 일");
  EXPECT_EQ(queued.json.get("queue").size(), 1u);
  ASSERT_EQ(hub.send_json("POST", messages, R"({"text":"그다음 일","queue":true})").status, 202u);
  ASSERT_EQ(hub.send_json("POST", "/api/threads/" + other + "/messages", R"({"text":"저쪽","queue":true})").status,
            202u);

  Answer one = hub.call("GET", "/api/threads/" + id + "/queue");
  ASSERT_EQ(one.status, 200u);
  ASSERT_EQ(one.json.get("items").size(), 2u);
  EXPECT_EQ(one.json.get("items").at(0).get("text").as_string(), "다음 일");
  EXPECT_EQ(hub.call("GET", "/api/queue").json.get("items").size(), 3u);
  EXPECT_EQ(hub.call("GET", "/api/threads/no-such-thread/queue").body, R"({"items":[]})");

  const std::string qid = one.json.get("items").at(0).get("id").as_string();
  EXPECT_EQ(hub.call("DELETE", "/api/threads/" + other + "/queue/" + qid).status, 404u);  // not that thread's
  auto live = hub.bus->subscribe();
  Answer removed = hub.call("DELETE", "/api/threads/" + id + "/queue/" + qid);
  EXPECT_EQ(removed.status, 204u);
  EXPECT_TRUE(removed.body.empty());
  auto event = live->try_next();
  ASSERT_TRUE(event.has_value());
  const auto* update = std::get_if<domain::chat_event::QueueUpdated>(std::get<app::SharedEvent>(*event).get());
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->items.size(), 1u);  // what is left
  Answer again = hub.call("DELETE", "/api/threads/" + id + "/queue/" + qid);
  EXPECT_EQ(again.status, 404u);
  EXPECT_TRUE(again.body.empty());
  EXPECT_FALSE(live->try_next().has_value());  // a removal of nothing announces nothing

  Answer cleared = hub.call("DELETE", "/api/threads/" + id + "/queue");
  ASSERT_EQ(cleared.status, 200u);
  ASSERT_EQ(cleared.json.get("items").size(), 1u);
  EXPECT_EQ(cleared.json.get("items").at(0).get("text").as_string(), "그다음 일");
  EXPECT_EQ(hub.call("DELETE", "/api/threads/" + id + "/queue").body, R"({"items":[]})");
  EXPECT_EQ(hub.call("GET", "/api/queue").json.get("items").size(), 1u);
}

TEST_F(ChatRoutes, WhileTheHubShutsDownMessagesWaitForTheRestart) {
  // A new thread with `queue` has nothing to wait behind: its turn starts at once.
  Answer fresh = hub.send_json("POST", "/api/threads", R"({"text":"바로","queue":true})");
  ASSERT_EQ(fresh.status, 200u);
  hub.finish_turns();
  const std::string id = fresh.json.get("thread").get("id").as_string();
  EXPECT_EQ(hub.run(hub.chat->drain(0)), 0u);  // sets the shutting-down flag; nothing runs

  Answer queued = hub.send_json("POST", "/api/threads/" + id + "/messages", text_body("재시작 뒤에"));
  ASSERT_EQ(queued.status, 202u) << queued.body;
  EXPECT_EQ(queued.json.get("restarting"), json::Value(true));
  EXPECT_EQ(hub.send_json("POST", "/api/threads", text_body("새 갈래도")).status, 202u);
  EXPECT_EQ(hub.send_json("POST", "/api/threads/" + id + "/messages", text_body("/clear")).status, 200u);
  EXPECT_EQ(hub.call("POST", "/api/threads/" + id + "/cancel").json.get("restarting"), json::Value(true));
}

TEST_F(ChatRoutes, AFullQueueRefusesWith429) {
  const std::string id = open_thread_id("바쁜 갈래");
  const std::string messages = "/api/threads/" + id + "/messages";
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(hub.send_json("POST", messages, R"({"text":"줄 )" + std::to_string(i) + R"(","queue":true})").status, 202u);
  }
  Answer full = hub.send_json("POST", messages, R"({"text":"하나 더","queue":true})");
  EXPECT_EQ(full.status, 429u);
  EXPECT_EQ(full.body, R"j({"error":"줄이 꽉 찼습니다(50개)"})j");
  EXPECT_EQ(hub.call("GET", "/api/threads/" + id + "/queue").json.get("items").size(), 50u);
  ASSERT_EQ(hub.call("DELETE", "/api/threads/" + id + "/queue").status, 200u);
}

// ---- search ----

TEST_F(ChatRoutes, SearchFindsStoredMessagesInOneThreadOrAll) {
  const std::string id = open_thread_id("고양이 사진 찾기");
  const std::string other = open_thread_id("강아지 산책");
  hub.finish_turns();
  const std::string q = query_escape("고양이");
  Answer all = hub.call("GET", "/api/search?q=" + q);
  ASSERT_EQ(all.status, 200u) << all.body;
  ASSERT_GE(all.json.get("hits").size(), 1u);
  const json::Value& hit = all.json.get("hits").at(0);
  EXPECT_EQ(keys_of(hit), (std::vector<std::string>{"author", "created_at_ms", "message_id", "snippet", "thread_id",
                                                    "thread_title"}));
  EXPECT_EQ(hit.get("thread_id").as_string(), id);
  EXPECT_EQ(hub.call("GET", "/api/threads/" + id + "/search?q=" + q).json.get("hits").size(),
            all.json.get("hits").size());
  EXPECT_EQ(hub.call("GET", "/api/threads/" + other + "/search?q=" + q).body, R"({"hits":[]})");
  EXPECT_EQ(hub.call("GET", "/api/search?q=" + q + "&limit=0").json.get("hits").size(), 1u);
  EXPECT_EQ(hub.call("GET", "/api/search").body, R"({"hits":[]})");
  Answer bad = hub.call("GET", "/api/search?q=x&limit=-1", {}, {}, false);
  EXPECT_EQ(bad.status, 400u);  // the query reader refuses before the token is checked
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string"));
}

TEST_F(ChatRoutes, ASearchTermPastItsBoundIsRefusedWith400) {
  const std::string id = open_thread_id("고양이 사진 찾기");
  hub.finish_turns();
  struct Case {
    std::string term;
    unsigned status;
  };
  const std::string longest(domain::find::max_term_chars, 'x');
  const std::vector<Case> cases = {
      {longest, 200},
      {"  " + longest + "  ", 200},  // counted once trimmed
      {"가" + longest, 400},          // characters, not bytes: one Hangul syllable is one more
      {longest + "x", 400},
  };
  for (const auto& c : cases) {
    for (const std::string& path : {std::string("/api/search?q="), "/api/threads/" + id + "/search?q="}) {
      Answer got = hub.call("GET", path + query_escape(c.term));
      EXPECT_EQ(got.status, c.status) << path << " " << c.term.size();
      if (c.status == 400) {
        EXPECT_EQ(got.body, "{\"error\":\"" + std::string(domain::find::kTermTooLong) + "\"}");
      } else {
        EXPECT_EQ(got.body, R"({"hits":[]})");
      }
    }
  }
}

// ---- cancel and hand-off ----

TEST_F(ChatRoutes, CancelStopsTheAnswerAndThenSendsWhatWaitsInTheQueue) {
  Answer opened = open_thread("긴 답을 주세요");
  const std::string id = opened.json.get("thread").get("id").as_string();
  ASSERT_EQ(hub.send_json("POST", "/api/threads/" + id + "/messages", R"({"text":"그리고 이것","queue":true})").status,
            202u);
  Answer stop = hub.call("POST", "/api/threads/" + id + "/cancel");
  ASSERT_EQ(stop.status, 200u);
  EXPECT_EQ(stop.body, R"({"cancelled":true,"restarting":false})");
  // Once the stopped answer is closed the queued message goes out as the next turn.
  ASSERT_TRUE(hub.drive([&] { return messages_of(id).size() == 4u; }));
  hub.finish_turns();
  json::Value messages = messages_of(id);
  EXPECT_EQ(messages.at(1).get("delivery").as_string(), "failed");
  EXPECT_TRUE(messages.at(1).get("text").as_string().ends_with("🛑 사용자가 중단했습니다.")) << messages.at(1).get("text").as_string();
  EXPECT_EQ(messages.at(2).get("text").as_string(), "그리고 이것");
  EXPECT_EQ(hub.call("GET", "/api/threads/" + id + "/queue").body, R"({"items":[]})");

  EXPECT_EQ(hub.call("POST", "/api/threads/" + id + "/cancel").body, R"({"cancelled":false,"restarting":false})");
  EXPECT_EQ(hub.call("POST", "/api/threads/no-such-thread/cancel").body, R"({"cancelled":false,"restarting":false})");
}

TEST_F(ChatRoutes, CancelClosesAnAnswerThatAnEarlierRunLeftStreaming) {
  domain::Thread thread;
  thread.id = "t-left-running";
  thread.title = "끊긴 갈래";
  thread.state = domain::ThreadState::running;
  thread.updated_at_ms = hub.clock->now_ms();
  ASSERT_TRUE(hub.run(hub.stores.threads->create(thread)));
  domain::Message agent;
  agent.id = "m-left-streaming";
  agent.thread_id = thread.id;
  agent.author = domain::Author::agent;
  agent.text = "반쯤 쓴 답";
  agent.delivery = domain::Delivery::streaming;
  agent.created_at_ms = hub.clock->now_ms();
  ASSERT_TRUE(hub.run(hub.stores.messages->append(agent)));

  const std::string notice = "⚠️ 서버가 다시 시작돼서 답이 끊겼어요. 같은 말을 다시 보내 주세요.";
  Answer stop = hub.call("POST", "/api/threads/" + thread.id + "/cancel");
  EXPECT_EQ(stop.body, R"({"cancelled":true,"restarting":false})");
  json::Value messages = messages_of(thread.id);
  EXPECT_EQ(messages.at(0).get("delivery").as_string(), "failed");
  EXPECT_EQ(messages.at(0).get("text").as_string(), "반쯤 쓴 답\n\n" + notice);
  auto stored = stored_thread(thread.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->state, domain::ThreadState::failed);
  EXPECT_EQ(stored->preview, notice);
}

TEST_F(ChatRoutes, HandoffReleasesAnIdleThreadAndRefusesARunningOne) {
  const std::string id = open_thread_id("넘길 갈래");
  const std::string target = "/api/threads/" + id + "/handoff";
  Answer busy = hub.call("POST", target);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(keys_of(busy.json), (std::vector<std::string>{"released", "session_key", "thread", "work_dir"}));
  EXPECT_EQ(busy.json.get("released"), json::Value(false));
  hub.finish_turns();

  Answer idle = hub.call("POST", target);
  EXPECT_EQ(idle.status, 200u);
  EXPECT_EQ(idle.json.get("released"), json::Value(true));
  EXPECT_EQ(idle.json.get("session_key").as_string(), "echo-session");
  EXPECT_EQ(idle.json.get("thread").get("id").as_string(), id);
  EXPECT_EQ(idle.json.get("work_dir"), json::Value(nullptr));
  hub.state.work_dir = "/srv/work";
  EXPECT_EQ(hub.call("POST", target).json.get("work_dir").as_string(), "/srv/work");

  Answer gone = hub.call("POST", "/api/threads/no-such-thread/handoff");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, kGone);
}

// ---- access ----

TEST_F(ChatRoutes, EveryRouteWantsTheHubTokenAfterItsReaders) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/threads", ""},
      {"POST", "/api/threads", text_body("x")},
      {"DELETE", "/api/threads/t", ""},
      {"GET", "/api/threads/t/messages", ""},
      {"POST", "/api/threads/t/messages", text_body("x")},
      {"GET", "/api/threads/t/queue", ""},
      {"DELETE", "/api/threads/t/queue", ""},
      {"DELETE", "/api/threads/t/queue/q", ""},
      {"GET", "/api/queue", ""},
      {"GET", "/api/threads/t/search?q=x", ""},
      {"GET", "/api/search?q=x", ""},
      {"PUT", "/api/threads/t/title", R"({"title":"x"})"},
      {"POST", "/api/threads/t/cancel", ""},
      {"POST", "/api/threads/t/handoff", ""},
      {"GET", "/api/events", ""},
  };
  for (const auto& c : cases) {
    Answer a = hub.call(c.method, c.target, c.body, {{"content-type", "application/json"}}, false);
    EXPECT_EQ(a.status, 401u) << c.method << " " << c.target;
    EXPECT_EQ(a.body, R"({"error":"토큰이 필요해요"})") << c.method << " " << c.target;
    Answer wrong = hub.call(c.method, c.target, c.body,
                            {{"content-type", "application/json"}, {"authorization", "Bearer not-the-token"}}, false);
    EXPECT_EQ(wrong.status, 401u) << c.method << " " << c.target;
  }
  // A broken body is refused by its reader even when the token would be refused too.
  Answer broken = hub.call("POST", "/api/threads", "{", {{"content-type", "application/json"}}, false);
  EXPECT_EQ(broken.status, 400u);
  EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON"));
}

}  // namespace
}  // namespace tavrel::adapters::http_threads
