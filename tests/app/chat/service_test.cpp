#include "app/chat/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/chat/pipeline_fixture.hpp"
#include "app/schedules/schedule_turns.hpp"
#include "app/chat/upload_names.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::testing {
namespace {

using domain::ChatEvent;

TEST(ChatServiceReads, LimitsAreClamped) {
  Pipeline p;
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {20, 20}, {500, 500}, {501, 500}, {4294967295u, 500}};
  for (auto [asked, sent] : cases) {
    (void)p.run(p.svc->list_threads(asked));
    (void)p.run(p.svc->search("x", std::nullopt, asked));
    EXPECT_GE(p.db->count("list_recent_limit:" + std::to_string(sent)), 1) << asked;
    EXPECT_GE(p.db->count("search_limit:" + std::to_string(sent)), 1) << asked;
  }
}

TEST(ChatServiceWrites, UpdateDisplayTellsTheEngineAndClientsOnlyWhatMatters) {
  Pipeline p;
  p.db->add_thread("t1");
  domain::DisplayUpdate same_archived;
  same_archived.archived = false;
  auto r = p.run(p.svc->update_display("t1", same_archived));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(p.engine->archived_calls, (std::vector<std::pair<std::string, bool>>{{"t1", false}}));
  EXPECT_TRUE(p.events_of<domain::chat_event::ThreadUpdated>().empty());

  domain::DisplayUpdate pin;
  pin.pinned = true;
  (void)p.run(p.svc->update_display("t1", pin));
  auto updated = p.events_of<domain::chat_event::ThreadUpdated>();
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_TRUE(updated[0].thread.marks.pinned);
  EXPECT_EQ(p.engine->archived_calls.size(), 1u);

  auto missing = p.run(p.svc->update_display("nope", pin));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(p.events_of<domain::chat_event::ThreadUpdated>().size(), 1u);
}

TEST(ChatServiceWrites, PreferenceRevisions) {
  Pipeline p;
  auto first = p.run(p.svc->put_pref("composer", "{}", 0));
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<app::PrefWritten>(*first));
  EXPECT_EQ(std::get<app::PrefWritten>(*first).rev, 1);
  auto stale = p.run(p.svc->put_pref("composer", "{\"a\":1}", 0));
  ASSERT_TRUE(stale);
  auto* conflict = std::get_if<app::PrefConflict>(&*stale);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->value, "{}");
  EXPECT_EQ(conflict->rev, 1);
  auto events = p.events_of<domain::chat_event::PrefsUpdated>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rev, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.run(p.svc->set_pref("composer", "x")));
  auto rev = p.run(p.svc->pref_with_rev("composer"));
  ASSERT_TRUE(rev && *rev);
  EXPECT_EQ((*rev)->second, 4);
  ASSERT_TRUE(p.run(p.svc->set_pref("composer", "y")));
  EXPECT_EQ(p.events_of<domain::chat_event::PrefsUpdated>().back().rev, 5);
}

TEST(Uploads, NamesAndContentTypes) {
  struct Case {
    const char* name;
    const char* declared;
    const char* file_name;
    const char* stored_part;
    const char* type;
  };
  const Case cases[] = {
      {"../../docs/Report.PDF", "", "Report.PDF", "Report.PDF", "application/pdf"},
      {"사진 1.jpg", "application/octet-stream", "사진 1.jpg", "사진_1.jpg", "image/jpeg"},
      {"evil\\..", "", "..", "file", "application/octet-stream"},
      {"   ", "", "file", "___", "application/octet-stream"},
      {"a.gz", "  application/gzip  ", "a.gz", "a.gz", "application/gzip"},
      {"png", "", "png", "png", "image/png"},
      {".hidden.txt.", "", ".hidden.txt.", "hidden.txt", "application/octet-stream"},
      // The whole path an old browser sends: only the last part names the file.
      {"C:\\Users\\me\\a.txt", "", "a.txt", "a.txt", "text/plain; charset=utf-8"},
      // A quote, CR and LF (read back from a form's %22, %0D, %0A) stay in the name shown, never in the stored one.
      {"na\"me\r\n.txt", "", "na\"me\r\n.txt", "na_me__.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = app::attachment_for_upload(c.name, c.declared, 7);
    EXPECT_EQ(a.file_name, c.file_name);
    EXPECT_EQ(a.stored_name, a.id + "-" + c.stored_part);
    EXPECT_EQ(a.content_type, c.type);
    EXPECT_EQ(a.size_bytes, 7u);
    EXPECT_EQ(a.stored_name.find('/'), std::string::npos);
  }
}

// A stored name longer than a file name may be failed every write; it is cut to fit, whole characters only and
// the extension kept, while the record keeps the whole name.
TEST(Uploads, LongNamesAreStoredUnderANameThatFitsAFileName) {
  const std::string hangul_300 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "가";  // 3 bytes each
    return s;
  }();
  struct Case {
    std::string name;
    std::string stored_part;  // what follows the id and "-"
  };
  const std::string cut_hangul = hangul_300.substr(0, 3 * 72);  // 216 bytes: the 73rd syllable would pass 218
  const std::vector<Case> cases = {
      {std::string(218, 'a'), std::string(218, 'a')},               // fits exactly
      {std::string(219, 'a'), std::string(218, 'a')},
      {hangul_300 + ".pdf", hangul_300.substr(0, 3 * 71) + ".pdf"},  // 213 + 4 bytes
      {hangul_300, cut_hangul},
      {std::string(300, 'b') + "." + std::string(40, 'c'), std::string(218, 'b')},  // too long to be an extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto a = app::attachment_for_upload(c.name, "", 1);
    EXPECT_EQ(a.file_name, c.name);
    EXPECT_EQ(a.stored_name, a.id + "-" + c.stored_part);
    EXPECT_LE(a.stored_name.size(), app::kMaxFileNameBytes);
  }
}

TEST(Uploads, SaveStoresTheBodyThenTheRecord) {
  Pipeline p;
  auto a = p.run(p.svc->save_upload("t1", "메모.txt", "", "내용"));
  ASSERT_TRUE(a);
  EXPECT_EQ(p.db->blobs[a->stored_name], "내용");
  EXPECT_EQ(p.db->attachments[a->id].first, "t1");
  EXPECT_EQ(a->content_type, "text/plain; charset=utf-8");
  p.db->fail_next("blob_put");
  auto failed = p.run(p.svc->save_upload("t1", "b.txt", "", "x"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(p.db->attachments.size(), 1u);
  // A record the store refuses (a full disk) leaves no body without a record behind.
  p.db->fail_next("insert");
  EXPECT_FALSE(p.run(p.svc->save_upload("t1", "c.txt", "", "y")));
  EXPECT_EQ(p.db->attachments.size(), 1u);
  EXPECT_EQ(p.db->blobs.size(), 1u);
}

// A body whose record could not be written is unreachable: it goes again, whichever way it came in.
TEST(Uploads, AFailedRecordRemovesTheStoredBody) {
  Pipeline p;
  p.db->fail_next("insert");
  EXPECT_FALSE(p.run(p.svc->save_upload("t1", "b.txt", "", "x")));
  auto incoming = p.run(p.svc->incoming_upload());
  ASSERT_TRUE(incoming);
  std::ofstream(incoming->path(), std::ios::binary) << "downloaded";
  p.db->fail_next("insert");
  EXPECT_FALSE(p.run(p.svc->adopt_upload("t1", "big.bin", "", std::move(*incoming), 10)));
  EXPECT_TRUE(p.db->attachments.empty());
  EXPECT_TRUE(p.db->blobs.empty());
}

TEST(Uploads, AnAdoptedFileIsStoredWithTheGivenSizeAndDroppedOnFailure) {
  Pipeline p;
  auto incoming = p.run(p.svc->incoming_upload());
  ASSERT_TRUE(incoming);
  std::ofstream(incoming->path(), std::ios::binary) << "downloaded";
  auto a = p.run(p.svc->adopt_upload("t1", "big.bin", "", std::move(*incoming), 10));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size_bytes, 10u);
  EXPECT_EQ(p.db->blobs[a->stored_name], "downloaded");
  EXPECT_EQ(p.db->attachments[a->id].first, "t1");

  auto again = p.run(p.svc->incoming_upload());
  ASSERT_TRUE(again);
  const auto path = again->path();
  p.db->fail_next("blob_put");
  EXPECT_FALSE(p.run(p.svc->adopt_upload("t1", "b.bin", "", std::move(*again), 0)));
  EXPECT_EQ(p.db->attachments.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tavrel::testing

namespace tavrel::testing {
namespace {

TEST(ScheduleTurns, OpenItsThreadWithItsFirstMessagesInOneWrite) {
  Pipeline p;
  app::ChatScheduleTurns turns(p.svc);
  domain::Thread t;
  t.id = "sched-1";
  t.title = "[개발] 아침 점검";
  t.state = domain::ThreadState::running;
  // A refused write leaves no thread without its messages, and tells nothing.
  for (const char* op : {"open_turn", "create", "append"}) {
    p.db->fail_next(op);
    EXPECT_FALSE(p.run(turns.open_turn(t, "점검해 줘"))) << op;
    EXPECT_FALSE(p.db->thread("sched-1")) << op;
    EXPECT_TRUE(p.bus->types().empty()) << op;
    p.db->fail_next(op, 0);
  }
  ASSERT_TRUE(p.run(turns.open_turn(t, "점검해 줘")));
  EXPECT_EQ(p.engine->requests().size(), 1u);
  EXPECT_EQ(p.bus->types().front(), "thread_opened");
  ASSERT_TRUE(p.db->thread("sched-1"));
  EXPECT_EQ(p.db->thread("sched-1")->title, "[개발] 아침 점검");
  auto messages = p.db->thread_messages("sched-1");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "점검해 줘");
  p.settle();
}

}  // namespace
}  // namespace tavrel::testing

namespace tavrel::testing {
namespace {

domain::Queued waiting(MemoryDb& db, const std::string& thread_id, const std::string& text) {
  domain::Queued q;
  q.id = new_id();
  q.thread_id = thread_id;
  q.text = text;
  db.queued[q.id] = q;
  return q;
}

TEST(QueueOperations, ClearRemoveAndListAnnounceWhatChanged) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->add_thread("t2");
  auto a = waiting(*p.db, "t1", "a");
  auto b = waiting(*p.db, "t1", "b");
  auto c = waiting(*p.db, "t2", "c");

  auto all = p.run(p.svc->all_queues());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  auto other = p.run(p.svc->remove_queued("t2", a.id));  // an item of another thread stays
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_TRUE(p.events_of<domain::chat_event::QueueUpdated>().empty());

  auto removed = p.run(p.svc->remove_queued("t1", a.id));
  ASSERT_TRUE(removed && *removed);
  auto updates = p.events_of<domain::chat_event::QueueUpdated>();
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].items.size(), 1u);
  EXPECT_EQ(updates[0].items[0].id, b.id);

  auto cleared = p.run(p.svc->clear_queue("t2"));
  ASSERT_TRUE(cleared);
  ASSERT_EQ(cleared->size(), 1u);
  EXPECT_EQ((*cleared)[0].id, c.id);
  EXPECT_TRUE(p.events_of<domain::chat_event::QueueUpdated>().back().items.empty());
  auto nothing = p.run(p.svc->clear_queue("t2"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(p.events_of<domain::chat_event::QueueUpdated>().size(), 2u);  // nothing removed, nothing told
}

TEST(ThreadOperations, RenamePinsAndDeleteStopsTheAnswer) {
  Pipeline p;
  p.db->add_thread("t1");
  auto renamed = p.run(p.svc->rename_thread("t1", std::string("내 제목")));
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ((*renamed)->title, "내 제목");
  EXPECT_TRUE(p.db->pinned.count("t1"));
  auto unpinned = p.run(p.svc->rename_thread("t1", std::nullopt));
  ASSERT_TRUE(unpinned && *unpinned);
  EXPECT_FALSE(p.db->pinned.count("t1"));
  EXPECT_EQ(p.events_of<domain::chat_event::ThreadUpdated>().size(), 2u);

  auto gate = std::make_shared<Gate>();
  p.engine->push_script(hold_until(gate));
  auto s = Pipeline::sent(p.send("t1", "긴 일"));
  auto deleted = p.run(p.svc->delete_thread("t1"));
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(p.svc->is_running("t1"));
  auto deltas = p.events_of<domain::chat_event::MessageDelta>();
  EXPECT_EQ(deltas.back().delta, "\n\n" + std::string(app::notice::kThreadDeleted));
  gate->fire();
}

}  // namespace
}  // namespace tavrel::testing

namespace tavrel::testing {
namespace {

TEST(ThreadOperations, HandoffReleasesOnlyAnIdleThread) {
  Pipeline p;
  p.db->add_thread("t1");
  p.db->session_keys["t1"] = "sess";
  auto idle = p.run(p.svc->handoff("t1"));
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->released);
  EXPECT_EQ(idle->session_key, "sess");
  EXPECT_EQ(p.engine->releases.size(), 1u);

  auto gate = std::make_shared<Gate>();
  p.engine->push_script(hold_until(gate));
  Pipeline::sent(p.send("t1", "일"));
  auto busy = p.run(p.svc->handoff("t1"));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->released);
  EXPECT_EQ(p.engine->releases.size(), 1u);  // the engine was not asked
  gate->fire();

  auto missing = p.run(p.svc->handoff("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

}  // namespace
}  // namespace tavrel::testing
