// Write routes whose caller goes away at each step of the route's work: the request runs as a caller task on the
// hub's loop, which is aborted after the loop has run a given number of handlers of it (every step from the first to
// the last one an uncut run takes), as a closed HTTP/1.1 connection or a reset HTTP/2 stream aborts it. Afterwards
// the route's record is whole or absent, never half, and the same request sent again gives its documented answer
// and a whole record.
//
// The table is WriteCutRoutes::kRoutes below: one row per write route, each with its set-up, its request, the check
// that the record is whole or absent, and the check of the retry. A route is added as a row.
#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adapters/api/api.hpp"
#include "adapters/api/chat_hub_fixture.hpp"
#include "adapters/cards/deck.hpp"
#include "adapters/cards/knowledge.hpp"
#include "app/cards/service.hpp"
#include "app/onboarding/channels.hpp"
#include "support/async/task.hpp"

namespace tavrel::testing {
namespace {

namespace http = adapters::http;

// What a row's set-up leaves for its request and its checks: ids and values by name.
using Ctx = std::map<std::string, std::string>;

struct WriteRequest {
  std::string method;
  std::string target;
  std::string body;  // JSON; empty for none
};

struct CutRoute {
  std::string name;
  std::function<void(ChatHub&, Ctx&)> setup;
  std::function<WriteRequest(const Ctx&)> request;
  // The record after a cut (and after the hub did whatever it still does): whole or absent.
  std::function<void(ChatHub&, const Ctx&)> whole_or_absent;
  // The answer of the same request sent again, and the record after it.
  std::function<void(ChatHub&, const Ctx&, const Answer&)> retried;
  // The record at the moment an uncut caller has its answer, before the hub runs anything more; none: no check.
  std::function<void(ChatHub&, const Ctx&, const Answer&)> answered = {};
  // The record at the start after a crash, when it differs from whole_or_absent (the start closes what ran).
  std::function<void(ChatHub&, const Ctx&)> crashed = {};
  // What the next start does for the row beyond the chat service's closing of cut answers; none: nothing.
  std::function<void(ChatHub&, const Ctx&)> restarted = {};
  // The route stores nothing (ChatHub::all_writes stays still); a row that writes makes at least one write.
  bool writes_nothing = false;
};

// The row of a route that stores nothing.
CutRoute writing_nothing(CutRoute row) {
  row.writes_nothing = true;
  return row;
}

// The writes an uncut run of the row made: some, or none for a row that says it writes nothing (a row whose writes
// went uncounted would have no crash to come after them).
void expect_writes_as_named(const CutRoute& route, std::uint64_t writes) {
  if (route.writes_nothing) {
    EXPECT_EQ(writes, 0u) << "the row says its route writes nothing";
  } else {
    EXPECT_GT(writes, 0u) << "no write of the route was counted";
  }
}

// ---- helpers for the rows ----

std::optional<std::string> pref(ChatHub& hub, const std::string& key) {
  auto v = hub.run(hub.uncounted.prefs->get(key));
  EXPECT_TRUE(v.has_value()) << v.error().text;
  return v ? *v : std::nullopt;
}

std::optional<domain::Thread> stored_thread(ChatHub& hub, const std::string& id) {
  auto t = hub.run(hub.uncounted.threads->get(id));
  EXPECT_TRUE(t.has_value()) << t.error().text;
  return t ? *t : std::nullopt;
}

std::vector<domain::Message> stored_messages(ChatHub& hub, const std::string& id) {
  auto m = hub.run(hub.uncounted.messages->page(id, std::nullopt, 500));
  EXPECT_TRUE(m.has_value()) << m.error().text;
  return m ? *m : std::vector<domain::Message>{};
}

bool pinned(ChatHub& hub, const std::string& id) {
  auto p = hub.run(hub.uncounted.threads->title_pinned(id));
  EXPECT_TRUE(p.has_value());
  return p && *p;
}

bool names(const std::optional<std::string>& json_list, std::string_view name) {
  return json_list && json_list->find("\"" + std::string(name) + "\"") != std::string::npos;
}

// A thread with one ended exchange; its id.
std::string ended_thread(ChatHub& hub, std::string_view text) {
  Answer a = hub.send_json("POST", "/api/threads", R"({"text":")" + std::string(text) + "\"}");
  EXPECT_EQ(a.status, 200u) << a.body;
  hub.finish_turns();
  return a.json.get("thread").get("id").as_string();
}

// A thread whose answer is still streaming (the echo engine waits for its clock); its id.
std::string running_thread(ChatHub& hub) {
  Answer a = hub.send_json("POST", "/api/threads", R"({"text":"오래 걸리는 일"})");
  EXPECT_EQ(a.status, 200u) << a.body;
  return a.json.get("thread").get("id").as_string();
}

std::string first_persona(ChatHub& hub) {
  Answer a = hub.call("GET", "/api/onboarding");
  EXPECT_EQ(a.status, 200u) << a.body;
  return a.json.get("personas").at(0).get("id").as_string();
}

// The onboarding record is whole: done with every sample of the persona made, each with its messages; or absent:
// not done and no sample made.
void onboarding_whole_or_absent(ChatHub& hub, bool must_be_done) {
  Answer a = hub.call("GET", "/api/onboarding");
  ASSERT_EQ(a.status, 200u) << a.body;
  const bool done = a.json.get("done").as_bool();
  const json::Value& samples = a.json.get("samples");
  const std::size_t expected = a.json.get("personas").at(0).get("sample_count").as_u64().value_or(0);
  if (must_be_done) {
    EXPECT_TRUE(done);
  }
  if (!done) {
    EXPECT_EQ(samples.size(), 0u) << a.body;
    EXPECT_FALSE(pref(hub, "sample_threads").has_value() && *pref(hub, "sample_threads") != "[]");
    return;
  }
  EXPECT_EQ(samples.size(), expected) << a.body;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string id = samples.at(i).as_string();
    EXPECT_FALSE(stored_messages(hub, id).empty()) << "sample thread " << id << " has no messages";
  }
}

// The thread of a send that opened one, when one is there (the hub holds no other).
std::optional<std::string> only_thread(ChatHub& hub) {
  auto listed = hub.run(hub.uncounted.threads->list_recent(10));
  EXPECT_TRUE(listed.has_value());
  if (!listed || listed->empty()) return std::nullopt;
  EXPECT_EQ(listed->size(), 1u);
  return listed->front().id;
}

// A send that opens a thread: absent (no thread), or whole (the one thread with the message and its answer).
void opened_whole_or_absent(ChatHub& hub, std::string_view text, bool must_be_there) {
  hub.finish_turns();
  auto id = only_thread(hub);
  EXPECT_TRUE(id || !must_be_there);
  if (!id) return;
  const auto messages = stored_messages(hub, *id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, text);
  EXPECT_NE(messages[1].delivery, domain::Delivery::streaming);  // ended, or closed by the start after a crash
  EXPECT_EQ(stored_thread(hub, *id)->message_count, 2u);
}

std::vector<domain::Queued> queue_of(ChatHub& hub, const std::string& id) {
  auto q = hub.run(hub.uncounted.queue->list(id));
  EXPECT_TRUE(q.has_value());
  return q ? *q : std::vector<domain::Queued>{};
}

// A running thread with `n` messages waiting in its queue.
void queued_thread(ChatHub& hub, Ctx& ctx, int n) {
  ctx["id"] = running_thread(hub);
  for (int i = 0; i < n; ++i) {
    Answer q = hub.send_json("POST", "/api/threads/" + ctx["id"] + "/messages",
                             R"({"text":"기다릴 말 )" + std::to_string(i) + R"(","queue":true})");
    ASSERT_EQ(q.status, 202u) << q.body;
  }
  const auto queue = queue_of(hub, ctx["id"]);
  ASSERT_EQ(queue.size(), static_cast<std::size_t>(n));
  ctx["qid"] = queue.front().id;
}

// The card service over a deck in the hub's data folder.
void card_service(ChatHub& hub) {
  auto deck = std::make_shared<adapters::cards::Deck>(adapters::cards::DeckOptions{hub.clock, hub.state.env, hub.root});
  hub.state.cards = std::make_shared<app::cards::CardService>(app::cards::CardPorts{
      hub.count_deck(std::move(deck)),
      std::make_shared<adapters::cards::KgTool>(adapters::kg::KgRunner{hub.state.env}), hub.chat, hub.bus, hub.clock});
  hub.state.events = hub.bus;
}

// The card service and one card on its deck.
void deck_with_card(ChatHub& hub, Ctx& ctx) {
  card_service(hub);
  Answer a = hub.send_json("POST", "/api/cards", R"({"source":"slack","source_ref":"r1","title":"살펴볼 일"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  ctx["card"] = a.json.get("ids").at(0).as_string();
}

std::vector<domain::Card> stored_deck(ChatHub& hub) {
  auto read = adapters::cards::read_deck(hub.root / "cards.json");
  EXPECT_FALSE(read.error || read.unusable) << read.error.value_or(read.unusable.value_or(""));
  return std::move(read.cards);
}

std::optional<domain::Card> stored_card(ChatHub& hub, const std::string& id) {
  for (const auto& c : stored_deck(hub))
    if (c.id == id) return c;
  return std::nullopt;
}

// The deck of a hub started after a crash: its card service, over the same data folder.
void restarted_deck(ChatHub& hub, const Ctx&) { card_service(hub); }

// The cards the batch row posts, by source_ref: each with its title and body.
const std::vector<std::tuple<std::string, std::string, std::string>>& posted_cards() {
  static const std::vector<std::tuple<std::string, std::string, std::string>> cards = {
      {"r1", "첫 일", "첫 일의 본문"},
      {"r2", "둘째 일", "둘째 일의 본문"},
  };
  return cards;
}

// The deck holds every posted card whole or none of them; the stored ids, in the order the body lists the cards.
std::vector<std::string> posted_whole_or_absent(ChatHub& hub, bool must_be_there) {
  const auto deck = stored_deck(hub);
  EXPECT_TRUE(!deck.empty() || !must_be_there);
  if (deck.empty()) return {};
  std::vector<std::string> ids;
  EXPECT_EQ(deck.size(), posted_cards().size());
  for (const auto& [ref, title, body] : posted_cards()) {
    auto card = std::find_if(deck.begin(), deck.end(), [&](const domain::Card& c) { return c.source_ref == ref; });
    if (card == deck.end()) {
      ADD_FAILURE() << "card " << ref << " is missing beside the others";
      continue;
    }
    EXPECT_EQ(card->title, title);
    EXPECT_EQ(card->body, body);
    EXPECT_EQ(card->status, domain::CardStatus::pending);
    ids.push_back(card->id);
  }
  return ids;
}

// The thread an ended exchange left, as it was: the handoff changes nothing stored.
void thread_as_it_was(ChatHub& hub, const Ctx& ctx) {
  auto t = stored_thread(hub, ctx.at("id"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, ctx.at("title"));
  EXPECT_EQ(t->message_count, 2u);
  const auto messages = stored_messages(hub, ctx.at("id"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].delivery, domain::Delivery::done);
}

// What a preference's stored text must be once the route wrote it.
using StoredAs = std::function<bool(const std::string&)>;

// A stored text that names `word`.
StoredAs naming(std::string word) {
  return [word](const std::string& stored) { return names(stored, word); };
}

// A stored text that is the JSON value `whole`: nothing of it missing or changed.
StoredAs holding(std::string whole) {
  return [whole](const std::string& stored) {
    auto expected = json::parse(whole);
    EXPECT_TRUE(expected) << whole;
    auto got = json::parse(stored);
    return expected && got && *got == *expected;
  };
}

// A route that writes one preference: stored as `written` says or not at all; its retry answers 200 and stores it.
CutRoute preference_row(std::string name, WriteRequest request, std::string key, StoredAs written) {
  return CutRoute{
      std::move(name),
      [](ChatHub&, Ctx&) {},
      [request](const Ctx&) { return request; },
      [key, written](ChatHub& hub, const Ctx&) {
        const auto stored = pref(hub, key);
        EXPECT_TRUE(!stored || written(*stored)) << stored.value_or("");
      },
      [key, written](ChatHub& hub, const Ctx&, const Answer& a) {
        EXPECT_EQ(a.status, 200u) << a.body;
        const auto stored = pref(hub, key);
        EXPECT_TRUE(stored && written(*stored)) << stored.value_or("(none)");
      },
  };
}

const std::vector<CutRoute>& cut_routes() {
  static const std::vector<CutRoute> routes = {
      {
          "PUT /api/threads/{id}/title",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = ended_thread(hub, "이름 바꿀 갈래"); ctx["old"] = stored_thread(hub, ctx["id"])->title; },
          [](const Ctx& ctx) { return WriteRequest{"PUT", "/api/threads/" + ctx.at("id") + "/title", R"({"title":"새 이름"})"}; },
          [](ChatHub& hub, const Ctx& ctx) {
            auto t = stored_thread(hub, ctx.at("id"));
            ASSERT_TRUE(t);
            // Renamed and pinned, or as it was: never pinned under its old title.
            if (pinned(hub, ctx.at("id"))) {
              EXPECT_EQ(t->title, "새 이름");
            } else {
              EXPECT_EQ(t->title, ctx.at("old"));
            }
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(a.json.get("thread").get("title").as_string(), "새 이름");
            EXPECT_EQ(stored_thread(hub, ctx.at("id"))->title, "새 이름");
            EXPECT_TRUE(pinned(hub, ctx.at("id")));
          },
      },
      {
          "PUT /api/tabs",
          [](ChatHub& hub, Ctx& ctx) {
            ctx["id"] = ended_thread(hub, "탭 옮길 갈래");
            Answer m = hub.send_json("PUT", "/api/threads/" + ctx["id"] + "/marks", R"({"channel":"개발"})");
            ASSERT_EQ(m.status, 200u) << m.body;
            ASSERT_EQ(stored_thread(hub, ctx["id"])->marks.channel, std::optional<std::string>("개발"));
          },
          [](const Ctx&) {
            return WriteRequest{"PUT", "/api/tabs", R"({"tabs":["개발실","마케팅"],"rename":{"개발":"개발실"}})"};
          },
          [](ChatHub& hub, const Ctx& ctx) {
            // The known channels, the thread's move and the tabs: all three or none.
            const bool known = names(pref(hub, "channels"), "개발실");
            const bool tabs = names(pref(hub, "tabs"), "개발실");
            const bool moved = stored_thread(hub, ctx.at("id"))->marks.channel == std::optional<std::string>("개발실");
            EXPECT_EQ(known, tabs);
            EXPECT_EQ(moved, tabs);
            // The list served is the one the next start restores.
            Answer p = hub.call("GET", "/api/prefs");
            EXPECT_EQ(json::write(p.json.get("channels")).find("개발실") != std::string::npos, known) << p.body;
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_TRUE(names(pref(hub, "channels"), "개발실"));
            EXPECT_TRUE(names(pref(hub, "tabs"), "개발실"));
            EXPECT_EQ(stored_thread(hub, ctx.at("id"))->marks.channel, std::optional<std::string>("개발실"));
          },
      },
      {
          "PUT /api/threads/{id}/marks",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = ended_thread(hub, "표시 바꿀 갈래"); },
          [](const Ctx& ctx) {
            return WriteRequest{"PUT", "/api/threads/" + ctx.at("id") + "/marks", R"({"pinned":true,"alias":"별명"})"};
          },
          [](ChatHub& hub, const Ctx& ctx) {
            auto t = stored_thread(hub, ctx.at("id"));
            EXPECT_EQ(t->marks.pinned, t->marks.alias == std::optional<std::string>("별명"));
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            auto t = stored_thread(hub, ctx.at("id"));
            EXPECT_TRUE(t->marks.pinned);
            EXPECT_EQ(t->marks.alias, std::optional<std::string>("별명"));
          },
      },
      {
          "DELETE /api/threads/{id}",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = running_thread(hub); },
          [](const Ctx& ctx) { return WriteRequest{"DELETE", "/api/threads/" + ctx.at("id"), ""}; },
          [](ChatHub& hub, const Ctx& ctx) {
            hub.finish_turns();
            auto t = stored_thread(hub, ctx.at("id"));
            const auto messages = stored_messages(hub, ctx.at("id"));
            if (!t) {
              EXPECT_TRUE(messages.empty());
            } else {
              ASSERT_EQ(messages.size(), 2u);
              EXPECT_NE(messages[1].delivery, domain::Delivery::streaming);
            }
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_TRUE(a.status == 204u || a.status == 404u) << a.status;
            EXPECT_FALSE(stored_thread(hub, ctx.at("id")));
            EXPECT_TRUE(stored_messages(hub, ctx.at("id")).empty());
          },
      },
      {
          "POST /api/threads/{id}/cancel",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = running_thread(hub); },
          [](const Ctx& ctx) { return WriteRequest{"POST", "/api/threads/" + ctx.at("id") + "/cancel", ""}; },
          [](ChatHub& hub, const Ctx& ctx) {
            hub.finish_turns();
            const auto messages = stored_messages(hub, ctx.at("id"));
            ASSERT_EQ(messages.size(), 2u);
            // Stopped (failed, with the stop's notice), or, cut before the stop began, ended by itself.
            const auto& answer = messages[1];
            if (answer.delivery == domain::Delivery::failed) {
              EXPECT_TRUE(answer.text.ends_with(app::notice::kUserStop)) << answer.text;
            } else {
              EXPECT_EQ(answer.delivery, domain::Delivery::done);
            }
          },
          [](ChatHub&, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(a.json.get("cancelled"), json::Value(false)) << a.body;  // nothing runs any more
          },
          // A stop is told once it is stored: the next start finds it stopped and never resumes it.
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.json.get("cancelled"), json::Value(true)) << a.body;
            const auto messages = stored_messages(hub, ctx.at("id"));
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].delivery, domain::Delivery::failed);
          },
          // After a crash the answer is stopped, or closed by the start as cut; a stopped one is not resumed.
          [](ChatHub& hub, const Ctx& ctx) {
            const auto messages = stored_messages(hub, ctx.at("id"));
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[1].delivery, domain::Delivery::failed) << messages[1].text;
            const auto cut = hub.run(hub.chat->cut_threads());
            const bool resumable = std::find(cut.begin(), cut.end(), ctx.at("id")) != cut.end();
            if (messages[1].text.ends_with(app::notice::kUserStop)) {
              EXPECT_FALSE(resumable) << messages[1].text;
            }
          },
      },
      {
          "POST /api/threads/{id}/messages",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = ended_thread(hub, "이어 말할 갈래"); },
          [](const Ctx& ctx) {
            return WriteRequest{"POST", "/api/threads/" + ctx.at("id") + "/messages",
                                R"({"text":"한 번만 저장될 말","client_id":"cut-send-1"})"};
          },
          [](ChatHub& hub, const Ctx& ctx) {
            hub.finish_turns();
            // The send's own rule: called off before its first write (nothing), the hub's after it (both messages).
            const auto messages = stored_messages(hub, ctx.at("id"));
            EXPECT_TRUE(messages.size() == 2u || messages.size() == 4u) << messages.size();
            if (messages.size() == 4u) {
              EXPECT_EQ(messages[2].text, "한 번만 저장될 말");
            }
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            hub.finish_turns();
            const auto messages = stored_messages(hub, ctx.at("id"));
            ASSERT_EQ(messages.size(), 4u);
            EXPECT_EQ(messages[2].text, "한 번만 저장될 말");
          },
      },
      {
          "POST /api/onboarding",
          [](ChatHub& hub, Ctx& ctx) { ctx["persona"] = first_persona(hub); },
          [](const Ctx& ctx) {
            return WriteRequest{"POST", "/api/onboarding", R"({"persona":")" + ctx.at("persona") + R"(","samples":true})"};
          },
          [](ChatHub& hub, const Ctx&) { onboarding_whole_or_absent(hub, false); },
          [](ChatHub& hub, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            onboarding_whole_or_absent(hub, true);
          },
      },
      {
          "DELETE /api/onboarding/samples",
          [](ChatHub& hub, Ctx& ctx) {
            ctx["persona"] = first_persona(hub);
            Answer a = hub.send_json("POST", "/api/onboarding", R"({"persona":")" + ctx["persona"] + R"(","samples":true})");
            ASSERT_EQ(a.status, 200u) << a.body;
            ASSERT_GT(a.json.get("samples").size(), 1u);
          },
          [](const Ctx&) { return WriteRequest{"DELETE", "/api/onboarding/samples", ""}; },
          [](ChatHub& hub, const Ctx&) {
            // The record names every sample thread still there, or none once they are gone.
            Answer threads = hub.call("GET", "/api/threads");
            const std::size_t left = threads.json.get("threads").size();
            const auto record = pref(hub, "sample_threads");
            ASSERT_TRUE(record);
            auto listed = json::parse(*record);
            ASSERT_TRUE(listed);
            EXPECT_EQ(listed->size(), left) << *record;
          },
          [](ChatHub& hub, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(hub.call("GET", "/api/threads").json.get("threads").size(), 0u);
            EXPECT_EQ(pref(hub, "sample_threads"), std::optional<std::string>("[]"));
          },
      },
      {
          "POST /api/threads",
          [](ChatHub&, Ctx&) {},
          [](const Ctx&) { return WriteRequest{"POST", "/api/threads", R"({"text":"새로 여는 갈래","client_id":"cut-open-1"})"}; },
          [](ChatHub& hub, const Ctx&) { opened_whole_or_absent(hub, "새로 여는 갈래", false); },
          [](ChatHub& hub, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            opened_whole_or_absent(hub, "새로 여는 갈래", true);
          },
      },
      {
          "POST /api/threads /clear",
          [](ChatHub&, Ctx&) {},
          [](const Ctx&) { return WriteRequest{"POST", "/api/threads", R"({"text":"/clear","client_id":"cut-clear-1"})"}; },
          [](ChatHub& hub, const Ctx&) { opened_whole_or_absent(hub, "/clear", false); },
          [](ChatHub& hub, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            opened_whole_or_absent(hub, "/clear", true);
          },
      },
      {
          "DELETE /api/threads/{id}/queue",
          [](ChatHub& hub, Ctx& ctx) { queued_thread(hub, ctx, 2); },
          [](const Ctx& ctx) { return WriteRequest{"DELETE", "/api/threads/" + ctx.at("id") + "/queue", ""}; },
          [](ChatHub& hub, const Ctx& ctx) {
            const auto queue = queue_of(hub, ctx.at("id"));
            EXPECT_TRUE(queue.empty() || queue.size() == 2u) << queue.size();
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            // Taken by the cut call, or (a crash before it took them) by this one.
            EXPECT_TRUE(a.json.get("items").size() == 0u || a.json.get("items").size() == 2u) << a.body;
            EXPECT_TRUE(queue_of(hub, ctx.at("id")).empty());
          },
      },
      {
          "DELETE /api/threads/{id}/queue/{qid}",
          [](ChatHub& hub, Ctx& ctx) { queued_thread(hub, ctx, 1); },
          [](const Ctx& ctx) {
            return WriteRequest{"DELETE", "/api/threads/" + ctx.at("id") + "/queue/" + ctx.at("qid"), ""};
          },
          [](ChatHub& hub, const Ctx& ctx) { EXPECT_TRUE(queue_of(hub, ctx.at("id")).empty()); },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_TRUE(a.status == 404u || a.status == 204u) << a.status;  // 204: a crash came before the removal
            EXPECT_TRUE(queue_of(hub, ctx.at("id")).empty());
          },
          {},
          // After a crash: the item still there, or removed.
          [](ChatHub& hub, const Ctx& ctx) { EXPECT_LE(queue_of(hub, ctx.at("id")).size(), 1u); },
      },
      preference_row("PUT /api/prefs", {"PUT", "/api/prefs", R"({"macros":[{"label":"요약","text":"요약해 줘"}]})"},
                     "macros", naming("요약")),
      preference_row("PUT /api/workspaces",
                     {"PUT", "/api/workspaces", R"({"workspaces":[["default","기본"],["work","일터"]]})"},
                     "workspaces", naming("일터")),
      {
          "PATCH /api/threads/{id}/chips",
          [](ChatHub& hub, Ctx& ctx) { ctx["id"] = ended_thread(hub, "칩 달 갈래"); },
          [](const Ctx& ctx) { return WriteRequest{"PATCH", "/api/threads/" + ctx.at("id") + "/chips", R"({"goal":true})"}; },
          [](ChatHub& hub, const Ctx& ctx) {
            const auto stored = pref(hub, "thread_chips");
            EXPECT_TRUE(!stored || names(stored, ctx.at("id"))) << stored.value_or("");
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_TRUE(names(pref(hub, "thread_chips"), ctx.at("id")));
            EXPECT_TRUE(names(pref(hub, "thread_chips"), "goal"));
          },
      },
      {
          "POST /api/cards/{id}/swipe",
          deck_with_card,
          [](const Ctx& ctx) { return WriteRequest{"POST", "/api/cards/" + ctx.at("card") + "/swipe", R"({"dir":"up"})"}; },
          [](ChatHub& hub, const Ctx& ctx) {
            // Not swiped (pending, its work in no thread), or running and linked to the one thread that has it.
            hub.finish_turns();
            auto card = stored_card(hub, ctx.at("card"));
            ASSERT_TRUE(card);
            auto thread = only_thread(hub);
            if (card->status == domain::CardStatus::pending) {
              EXPECT_FALSE(thread);
              EXPECT_FALSE(card->thread_id);
              return;
            }
            EXPECT_EQ(card->status, domain::CardStatus::running);
            ASSERT_TRUE(thread);
            EXPECT_EQ(card->thread_id, thread);
            EXPECT_FALSE(stored_messages(hub, *thread).empty());
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            hub.finish_turns();
            auto card = stored_card(hub, ctx.at("card"));
            ASSERT_TRUE(card);
            EXPECT_EQ(card->status, domain::CardStatus::running);
            auto thread = only_thread(hub);
            ASSERT_TRUE(thread);
            EXPECT_EQ(card->thread_id, thread);
            EXPECT_EQ(a.json.get("thread").get("id").as_string(), *thread) << a.body;
          },
          {},
          {},
          // The start mends a swipe an earlier run left between its card's save and its link.
          [](ChatHub& hub, const Ctx&) {
            hub.clock->advance(3'600'000);
            card_service(hub);
            (void)hub.run([](std::shared_ptr<app::cards::CardService> cards) -> boost::asio::awaitable<bool> {
              co_await cards->mend_cut_swipes();
              co_return true;
            }(hub.state.cards));
          },
      },
      // The definition is stored as checked: the built-in chip with its kind and scope, the text chip as given.
      preference_row("PUT /api/prefs/composer",
                     {"PUT", "/api/prefs/composer",
                      R"({"composer":{"chips":[{"id":"goal","label":"골대"},)"
                      R"({"id":"memo","kind":"text","label":"메모","header":"메모:","scope":"thread"}]}})"},
                     "composer",
                     holding(R"({"v":1,"chips":[{"id":"goal","kind":"toggle","label":"골대","scope":"device"},)"
                             R"({"id":"memo","kind":"text","label":"메모","header":"메모:","scope":"thread"}]})")),
      {
          "POST /api/cards",
          [](ChatHub& hub, Ctx&) { card_service(hub); },
          [](const Ctx&) {
            json::Array cards;
            for (const auto& [ref, title, body] : posted_cards()) {
              cards.push_back(
                  json::Value::object({{"body", body}, {"source", "slack"}, {"source_ref", ref}, {"title", title}}));
            }
            return WriteRequest{"POST", "/api/cards", json::write(json::Value(std::move(cards)))};
          },
          [](ChatHub& hub, const Ctx&) { (void)posted_whole_or_absent(hub, false); },
          [](ChatHub& hub, const Ctx&, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            // A card posted again keeps the id it was stored under: the answer names the deck's cards.
            const auto ids = posted_whole_or_absent(hub, true);
            const json::Value& answered = a.json.get("ids");
            ASSERT_EQ(answered.size(), ids.size()) << a.body;
            for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(answered.at(i).as_string(), ids[i]) << a.body;
          },
          {},
          {},
          restarted_deck,
      },
      {
          "POST /api/cards/{id}/done",
          deck_with_card,
          [](const Ctx& ctx) { return WriteRequest{"POST", "/api/cards/" + ctx.at("card") + "/done", ""}; },
          [](ChatHub& hub, const Ctx& ctx) {
            auto card = stored_card(hub, ctx.at("card"));
            ASSERT_TRUE(card);
            EXPECT_TRUE(card->status == domain::CardStatus::pending || card->status == domain::CardStatus::done);
            EXPECT_EQ(card->title, "살펴볼 일");
            EXPECT_EQ(stored_deck(hub).size(), 1u);
          },
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            ASSERT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(a.json.get("card").get("id").as_string(), ctx.at("card")) << a.body;
            EXPECT_EQ(a.json.get("card").get("status").as_string(), "done") << a.body;
            auto card = stored_card(hub, ctx.at("card"));
            ASSERT_TRUE(card);
            EXPECT_EQ(card->status, domain::CardStatus::done);
            EXPECT_EQ(card->title, "살펴볼 일");
            EXPECT_EQ(stored_deck(hub).size(), 1u);
          },
          {},
          {},
          restarted_deck,
      },
      // The engine gives the thread's process up; nothing is stored.
      writing_nothing({
          "POST /api/threads/{id}/handoff",
          [](ChatHub& hub, Ctx& ctx) {
            ctx["id"] = ended_thread(hub, "넘겨줄 갈래");
            ctx["title"] = stored_thread(hub, ctx["id"])->title;
          },
          [](const Ctx& ctx) { return WriteRequest{"POST", "/api/threads/" + ctx.at("id") + "/handoff", ""}; },
          thread_as_it_was,
          [](ChatHub& hub, const Ctx& ctx, const Answer& a) {
            EXPECT_EQ(a.status, 200u) << a.body;
            EXPECT_EQ(a.json.get("released"), json::Value(true)) << a.body;
            EXPECT_EQ(a.json.get("session_key"), json::Value("echo-session")) << a.body;
            EXPECT_EQ(a.json.get("thread").get("id").as_string(), ctx.at("id")) << a.body;
            thread_as_it_was(hub, ctx);
          },
      }),
  };
  return routes;
}

// The request of `route` from a caller that goes after the loop ran `steps` handlers (none: one that stays). The
// answer when the caller had it; the number of handlers the loop ran while the caller was there.
struct CallerEnd {
  std::optional<Answer> answer;
  int steps = 0;
};

CallerEnd call_and_leave(ChatHub& hub, const WriteRequest& wr, std::optional<int> leave_after) {
  auto routes = std::make_shared<const http::Router>(
      adapters::http_api::api_routes(std::make_shared<const adapters::http_api::ApiState>(hub.state)));
  std::vector<std::pair<std::string, std::string>> headers;
  if (!wr.body.empty()) headers.emplace_back("content-type", "application/json");
  auto request = std::make_shared<http::Request>(hub.request(wr.method, wr.target, wr.body, headers));
  auto out = std::make_shared<std::optional<http::Response>>();
  const async::Task caller = async::Task::spawn(
      hub.io.get_executor(),
      [routes, request, out]() -> boost::asio::awaitable<void> { out->emplace(co_await routes->dispatch(*request)); },
      "cut caller");
  CallerEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!caller.finished() && (!leave_after || end.steps < *leave_after) &&
         std::chrono::steady_clock::now() < deadline) {
    hub.io.restart();
    end.steps += static_cast<int>(hub.io.run_one_for(std::chrono::milliseconds(20)));
  }
  if (!caller.finished()) caller.abort();
  EXPECT_TRUE(hub.drive([&] { return caller.finished(); }));
  if (*out) end.answer = ChatHub::answer_of(std::move(**out));
  return end;
}

// Lets the hub finish what it still does for the cut caller: every task of its loop but the turns that wait for the
// engine's clock (a row's check lets those end when it needs them ended). Stops between two handlers once `stop`
// holds.
void let_hub_finish(ChatHub& hub, const std::function<bool()>& stop = [] { return false; }) {
  auto& tasks = async::loop_tasks(hub.io);
  hub.drive([&] {
    if (stop()) return true;
    for (const auto& name : tasks.running_names()) {
      if (name.starts_with("POST ") || name.starts_with("PUT ") || name.starts_with("PATCH ") ||
          name.starts_with("DELETE ") || name == "closing answer" || name == "send")
        return false;
    }
    return true;
  });
  // Then the work that is ready, a handler at a time.
  for (int guard = 0; guard < 100'000 && !stop(); ++guard) {
    hub.io.restart();
    if (hub.io.poll_one() == 0) break;
  }
}

// The row's PostgreSQL database; none on SQLite.
std::unique_ptr<test::ScratchDatabase> row_database(HubStore store) {
  return store == HubStore::postgres ? std::make_unique<test::ScratchDatabase>() : nullptr;
}

// Empties the tables an earlier hub left (a database no hub has opened yet has none).
void empty_database(test::ScratchDatabase& database) {
  if (auto failed = database.exec(
          "DO $$ BEGIN IF to_regclass('threads') IS NOT NULL THEN TRUNCATE threads, messages, prefs, attachments, "
          "queued, client_sends, prefs_history, message_chunks CASCADE; END IF; END $$"))
    ADD_FAILURE() << *failed;
}

// The hub of one run of a row: on SQLite a fresh one; on PostgreSQL one over the row's database, emptied first.
std::unique_ptr<ChatHub> fresh_hub(HubStore store, test::ScratchDatabase* database) {
  if (store == HubStore::sqlite) return std::make_unique<ChatHub>();
  empty_database(*database);
  return std::make_unique<ChatHub>(HubPlace{HubStore::postgres, database->url(), std::nullopt});
}

class WriteCutRoutes : public ::testing::TestWithParam<std::tuple<std::size_t, HubStore>> {};

TEST_P(WriteCutRoutes, ACallerGoneAtAnyStepLeavesTheRecordWholeOrAbsentAndTheRetryWhole) {
  const auto [index, store] = GetParam();
  const CutRoute& route = cut_routes()[index];
  SCOPED_TRACE(route.name);
  if (store == HubStore::postgres) TAVREL_REQUIRE_PG();
  auto database = row_database(store);

  // The uncut run: its steps, the record at its answer, and its writes.
  int steps = 0;
  {
    auto hub = fresh_hub(store, database.get());
    Ctx ctx;
    route.setup(*hub, ctx);
    if (::testing::Test::HasFatalFailure()) return;
    const std::uint64_t base = hub->all_writes->now();
    CallerEnd end = call_and_leave(*hub, route.request(ctx), std::nullopt);
    ASSERT_TRUE(end.answer);
    if (route.answered) route.answered(*hub, ctx, *end.answer);
    steps = end.steps;
    ASSERT_GT(steps, 0);
    let_hub_finish(*hub);
    expect_writes_as_named(route, hub->all_writes->now() - base);
  }

  for (int cut = 0; cut <= steps; ++cut) {
    SCOPED_TRACE("caller gone after " + std::to_string(cut) + " of " + std::to_string(steps) + " steps");
    auto hub = fresh_hub(store, database.get());
    Ctx ctx;
    route.setup(*hub, ctx);
    if (::testing::Test::HasFatalFailure()) return;
    (void)call_and_leave(*hub, route.request(ctx), cut);
    let_hub_finish(*hub);
    route.whole_or_absent(*hub, ctx);
    const WriteRequest wr = route.request(ctx);
    Answer again = wr.body.empty() ? hub->call(wr.method, wr.target) : hub->send_json(wr.method, wr.target, wr.body);
    route.retried(*hub, ctx, again);
    if (::testing::Test::HasFailure()) return;  // one failing cut tells the fault; the rest would repeat it
  }
}

std::string row_name(std::size_t index, HubStore store) {
  std::string name;
  for (char c : cut_routes()[index].name) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name + (store == HubStore::sqlite ? "Sqlite" : "Postgres");
}

INSTANTIATE_TEST_SUITE_P(EveryWriteRoute, WriteCutRoutes,
                         ::testing::Combine(::testing::Range<std::size_t>(0, cut_routes().size()),
                                            ::testing::Values(HubStore::sqlite, HubStore::postgres)),
                         [](const auto& info) { return row_name(std::get<0>(info.param), std::get<1>(info.param)); });

// ---- a crash after each write ----
//
// A child process (this test binary, running the disabled test below) runs a row's set-up and request over a data
// folder and database the parent names, and ends itself without any clean-up, as a kill does, once the hub has ended
// a given number of writes since the request came (ChatHub::all_writes: its stores and the deck's files); the parent
// then starts a hub over what it left.

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

HubPlace crash_place(const std::filesystem::path& dir, const std::string& pg_url) {
  return HubPlace{pg_url.empty() ? HubStore::sqlite : HubStore::postgres, pg_url, dir};
}

// The writes the hub ends for the request from its first step until the hub has nothing more to do for it, or
// until `stop` holds (checked between two handlers).
std::uint64_t writes_of(ChatHub& hub, const WriteRequest& wr, const std::function<bool()>& stop) {
  auto routes = std::make_shared<const http::Router>(
      adapters::http_api::api_routes(std::make_shared<const adapters::http_api::ApiState>(hub.state)));
  std::vector<std::pair<std::string, std::string>> headers;
  if (!wr.body.empty()) headers.emplace_back("content-type", "application/json");
  auto request = std::make_shared<http::Request>(hub.request(wr.method, wr.target, wr.body, headers));
  const std::uint64_t base = hub.all_writes->now();
  const async::Task caller = async::Task::spawn(
      hub.io.get_executor(),
      [routes, request]() -> boost::asio::awaitable<void> { (void)co_await routes->dispatch(*request); },
      "crash caller");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!caller.finished() && !stop() && std::chrono::steady_clock::now() < deadline) {
    hub.io.restart();
    (void)hub.io.run_one_for(std::chrono::milliseconds(20));
  }
  let_hub_finish(hub, stop);
  return hub.all_writes->now() - base;
}

// How the crash child ends: its own codes, so that a child that ran no test (GoogleTest's 0) is never read as
// a crash.
constexpr int kCrashed = 40;       // ended itself after the writes asked for
constexpr int kRanToItsEnd = 41;   // the route's run ended first

TEST(DISABLED_WriteCrashChild, RunsARowUntilItsCrash) {
  const std::filesystem::path dir = env_or_empty("TAVREL_CRASH_DIR");
  const CutRoute& route = cut_routes().at(std::stoul(env_or_empty("TAVREL_CRASH_ROW")));
  const std::uint64_t after = std::stoull(env_or_empty("TAVREL_CRASH_AFTER"));
  auto* hub = new ChatHub(crash_place(dir, env_or_empty("TAVREL_CRASH_PG")));  // never destroyed: the crash
  Ctx ctx;
  route.setup(*hub, ctx);
  if (::testing::Test::HasFailure()) ::_exit(2);
  {
    std::ofstream out(dir / "ctx.txt");
    for (const auto& [k, v] : ctx) out << k << '\t' << v << '\n';
  }
  std::error_code ignored;
  std::filesystem::remove_all(hub->dir.path(), ignored);
  const std::uint64_t base = hub->all_writes->now();
  auto reached = [&] { return hub->all_writes->now() - base >= after; };
  if (after == 0) ::_exit(kCrashed);
  (void)writes_of(*hub, route.request(ctx), reached);
  ::_exit(reached() ? kCrashed : kRanToItsEnd);
}

// Runs the child for the row until `after` writes; its exit status.
int run_crash_child(std::size_t row, std::uint64_t after, const std::filesystem::path& dir, const std::string& pg_url) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // The child runs its one test whichever shard of the suite this run is.
    const std::string_view var(*e);
    if (!var.starts_with("TAVREL_CRASH_") && !var.starts_with("GTEST_TOTAL_SHARDS=") &&
        !var.starts_with("GTEST_SHARD_INDEX=") && !var.starts_with("GTEST_SHARD_STATUS_FILE="))
      env_text.emplace_back(*e);
  }
  env_text.push_back("TAVREL_CRASH_DIR=" + dir.string());
  env_text.push_back("TAVREL_CRASH_ROW=" + std::to_string(row));
  env_text.push_back("TAVREL_CRASH_AFTER=" + std::to_string(after));
  env_text.push_back("TAVREL_CRASH_PG=" + pg_url);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DISABLED_WriteCrashChild.RunsARowUntilItsCrash";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string brief = "--gtest_brief=1";
  std::vector<char*> argv{self.data(), filter.data(), disabled.data(), brief.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Ctx read_ctx(const std::filesystem::path& file) {
  Ctx ctx;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) ctx[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return ctx;
}

class WriteCrashRoutes : public ::testing::TestWithParam<std::tuple<std::size_t, HubStore>> {};

TEST_P(WriteCrashRoutes, ACrashAfterAnyWriteLeavesTheRecordWholeOrAbsentAtTheNextStart) {
  const auto [index, store] = GetParam();
  const CutRoute& route = cut_routes()[index];
  SCOPED_TRACE(route.name);
  if (store == HubStore::postgres) TAVREL_REQUIRE_PG();
  auto database = row_database(store);
  const std::string pg_url = database ? database->url() : std::string();

  // The writes of an uncut run: a crash comes after each number of them, none to all.
  std::uint64_t writes = 0;
  {
    auto hub = fresh_hub(store, database.get());
    Ctx ctx;
    route.setup(*hub, ctx);
    if (::testing::Test::HasFatalFailure()) return;
    writes = writes_of(*hub, route.request(ctx), [] { return false; });
    expect_writes_as_named(route, writes);
  }

  // A route that writes nothing: the child runs it to its end (it never reaches a first write) and ends there.
  const std::uint64_t last = route.writes_nothing ? 1 : writes;
  for (std::uint64_t after = 0; after <= last; ++after) {
    SCOPED_TRACE("crash after " + std::to_string(after) + " of " + std::to_string(writes) + " writes");
    test::TempDir dir;
    if (database) empty_database(*database);
    // kRanToItsEnd: the child's run ended before that many writes (the writes behind a turn come as the loop gets
    // to them), and it ended itself there: a crash after its last write.
    const int status = run_crash_child(index, after, dir.path(), pg_url);
    ASSERT_TRUE(status == kCrashed || status == kRanToItsEnd) << "the child ended with " << status;
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "ctx.txt")) << "the child wrote no context";
    const Ctx ctx = read_ctx(dir.path() / "ctx.txt");
    // The next start: the channel list restored from the store, the answers the crash cut closed.
    ChatHub hub(crash_place(dir.path(), pg_url));
    ASSERT_TRUE(hub.run(app::onboarding::settle_channels(hub.uncounted.prefs, hub.uncounted.threads, *hub.channels)));
    (void)hub.run(hub.chat->interrupted_threads());
    if (route.restarted) route.restarted(hub, ctx);
    if (route.crashed) {
      route.crashed(hub, ctx);
    } else {
      route.whole_or_absent(hub, ctx);
    }
    const WriteRequest wr = route.request(ctx);
    Answer again = wr.body.empty() ? hub.call(wr.method, wr.target) : hub.send_json(wr.method, wr.target, wr.body);
    route.retried(hub, ctx, again);
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWriteRoute, WriteCrashRoutes,
                         ::testing::Combine(::testing::Range<std::size_t>(0, cut_routes().size()),
                                            ::testing::Values(HubStore::sqlite, HubStore::postgres)),
                         [](const auto& info) { return row_name(std::get<0>(info.param), std::get<1>(info.param)); });

}  // namespace
}  // namespace tavrel::testing
