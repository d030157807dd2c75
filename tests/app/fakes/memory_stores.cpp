#include "app/fakes/memory_stores.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "domain/chat/notice.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::testing {

namespace {

Error down() { return Error::internal("db down"); }

template <class T>
using Op = boost::asio::awaitable<Result<T>>;

#define MEM_FAIL(op)                                 \
  do {                                               \
    std::lock_guard lk_(db_->mu);                    \
    if (db_->should_fail(op)) co_return fail(down()); \
  } while (0)

// What finish_stream stores, under db.mu.
void close_locked(MemoryDb& db, const std::string& id, app::StreamEnd end, const std::optional<std::string>& tail,
                  const std::optional<std::string>& whole) {
  for (auto& m : db.messages) {
    if (m.id != id || m.delivery != domain::Delivery::streaming) continue;
    if (whole) m.text = *whole;
    if (tail) m.text += domain::notice_addition(!m.text.empty(), *tail);
    m.delivery = end == app::StreamEnd::done ? domain::Delivery::done : domain::Delivery::failed;
    db.endings[id] = end;
  }
}

// What touch stores, under db.mu; the thread afterwards.
std::optional<domain::Thread> touch_locked(MemoryDb& db, const std::string& id, domain::ThreadState state,
                                           const std::string& preview, std::int64_t at) {
  auto it = db.threads.find(id);
  if (it == db.threads.end()) return std::nullopt;
  it->second.state = state;
  it->second.preview = preview;
  it->second.updated_at_ms = at;
  it->second.message_count = static_cast<std::uint32_t>(
      std::count_if(db.messages.begin(), db.messages.end(), [&](auto& m) { return m.thread_id == id; }));
  return it->second;
}

class MemThreads final : public app::ThreadStore {
 public:
  MemThreads(std::shared_ptr<MemoryDb> db, std::shared_ptr<const app::onboarding::ChannelList> channels)
      : db_(std::move(db)), channels_(std::move(channels)) {}
  Op<void> create(domain::Thread t) override {
    if (auto pause = db_->take_pause("create")) co_await pause();
    MEM_FAIL("create");
    std::lock_guard lk(db_->mu);
    if (db_->threads.count(t.id)) co_return fail(Error::internal("exists"));
    db_->threads[t.id] = t;
    co_return ok();
  }
  Op<std::vector<domain::Thread>> list_recent(std::uint32_t limit) override {
    MEM_FAIL("list_recent");
    std::vector<domain::Thread> out;
    std::function<boost::asio::awaitable<void>()> pause;
    {
      std::lock_guard lk(db_->mu);
      for (auto& [id, t] : db_->threads) out.push_back(t);
      std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.updated_at_ms > b.updated_at_ms; });
      if (out.size() > limit) out.resize(limit);
      db_->calls["list_recent_limit:" + std::to_string(limit)]++;
      pause = std::exchange(db_->pause_next_list, nullptr);
    }
    if (pause) co_await pause();
    co_return out;
  }
  Op<std::vector<domain::Thread>> list_page(std::optional<bool>, std::optional<std::int64_t>,
                                            std::optional<std::string>, std::uint32_t limit) override {
    co_return co_await list_recent(limit);
  }
  Op<std::optional<domain::Thread>> get(std::string id) override {
    if (auto pause = db_->take_pause("get")) co_await pause();
    MEM_FAIL("get");
    std::lock_guard lk(db_->mu);
    auto it = db_->threads.find(id);
    if (it == db_->threads.end()) co_return std::optional<domain::Thread>{};
    co_return std::optional<domain::Thread>{it->second};
  }
  Op<std::optional<domain::Thread>> touch(std::string id, domain::ThreadState state, std::string preview,
                                          std::int64_t at) override {
    if (auto pause = db_->take_pause("touch")) co_await pause();
    MEM_FAIL("touch");
    std::lock_guard lk(db_->mu);
    co_return touch_locked(*db_, id, state, preview, at);
  }
  Op<std::optional<domain::Thread>> set_title(std::string id, std::string title) override {
    MEM_FAIL("set_title");
    std::lock_guard lk(db_->mu);
    auto it = db_->threads.find(id);
    if (it == db_->threads.end()) co_return std::optional<domain::Thread>{};
    it->second.title = title;
    co_return std::optional<domain::Thread>{it->second};
  }
  Op<std::optional<domain::Thread>> set_display(std::string id, domain::DisplayUpdate u) override {
    MEM_FAIL("set_display");
    std::lock_guard lk(db_->mu);
    auto it = db_->threads.find(id);
    if (it == db_->threads.end()) co_return std::optional<domain::Thread>{};
    it->second.marks = domain::display::apply_update(u, it->second.marks, channels_->names());
    co_return std::optional<domain::Thread>{it->second};
  }
  Op<bool> title_pinned(std::string id) override {
    MEM_FAIL("title_pinned");
    std::lock_guard lk(db_->mu);
    co_return db_->pinned.count(id) > 0;
  }
  Op<void> set_title_pinned(std::string id, bool p) override {
    std::lock_guard lk(db_->mu);
    if (p) {
      db_->pinned.insert(id);
    } else {
      db_->pinned.erase(id);
    }
    co_return ok();
  }
  Op<std::optional<domain::Thread>> rename(std::string id, std::optional<std::string> title) override {
    MEM_FAIL("rename");
    std::lock_guard lk(db_->mu);
    auto it = db_->threads.find(id);
    if (it == db_->threads.end()) co_return std::optional<domain::Thread>{};
    if (title) {
      db_->pinned.insert(id);
      it->second.title = std::move(*title);
    } else {
      db_->pinned.erase(id);
    }
    co_return std::optional<domain::Thread>{it->second};
  }
  Op<app::TabsWritten> write_tabs(app::TabsWrite change) override {
    MEM_FAIL("write_tabs");
    std::lock_guard lk(db_->mu);
    app::TabsWritten out;
    for (auto& [key, value] : change.prefs) {
      auto& stored = db_->prefs[key];
      stored = app::PrefValue{value, stored.rev + 1};
      out.revs.push_back(stored.rev);
    }
    for (auto& [id, channel] : change.channels) {
      auto it = db_->threads.find(id);
      if (it == db_->threads.end()) continue;
      it->second.marks.channel = channel;
      out.moved.push_back(it->second);
    }
    co_return out;
  }
  Op<std::vector<std::int64_t>> write_threads(app::ThreadsWrite write) override {
    MEM_FAIL("write_threads");
    std::lock_guard lk(db_->mu);
    for (const auto& id : write.removed) {
      db_->threads.erase(id);
      std::erase_if(db_->messages, [&](const domain::Message& m) { return m.thread_id == id; });
      std::erase_if(db_->queued, [&](const auto& q) { return q.second.thread_id == id; });
    }
    for (const auto& t : write.threads)
      if (db_->threads.count(t.thread.id)) co_return fail(Error::internal("exists"));
    for (auto& t : write.threads) {
      domain::Thread thread = t.thread;
      thread.message_count = static_cast<std::uint32_t>(t.messages.size());
      db_->threads[thread.id] = thread;
      if (t.title_pinned) db_->pinned.insert(thread.id);
      for (auto& m : t.messages) db_->messages.push_back(m);
      for (auto& q : t.queued) db_->queued[q.id] = q;
    }
    if (write.client_send) {
      if (auto entry = db_->ledger.find(write.client_send->first); entry != db_->ledger.end())
        entry->second = write.client_send->second;
    }
    std::vector<std::int64_t> revs;
    for (auto& [key, value] : write.prefs) {
      auto& stored = db_->prefs[key];
      stored = app::PrefValue{value, stored.rev + 1};
      revs.push_back(stored.rev);
    }
    co_return revs;
  }
  Op<std::optional<domain::Thread>> set_preview(std::string id, std::string preview) override {
    MEM_FAIL("set_preview");
    std::lock_guard lk(db_->mu);
    auto it = db_->threads.find(id);
    if (it == db_->threads.end()) co_return std::optional<domain::Thread>{};
    it->second.preview = preview;
    co_return std::optional<domain::Thread>{it->second};
  }
  Op<bool> remove(std::string id) override {
    std::lock_guard lk(db_->mu);
    co_return db_->threads.erase(id) > 0;
  }
  Op<std::optional<std::string>> session_key(std::string id) override {
    if (auto pause = db_->take_pause("session_key")) co_await pause();
    MEM_FAIL("session_key");
    std::lock_guard lk(db_->mu);
    auto it = db_->session_keys.find(id);
    if (it == db_->session_keys.end()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{it->second};
  }
  Op<void> set_session_key(std::string id, std::optional<std::string> key) override {
    MEM_FAIL("set_session_key");
    std::lock_guard lk(db_->mu);
    if (key) {
      db_->session_keys[id] = *key;
    } else {
      db_->session_keys.erase(id);
    }
    co_return ok();
  }
  Op<std::optional<std::string>> digest(std::string id) override {
    MEM_FAIL("digest");
    std::lock_guard lk(db_->mu);
    auto it = db_->digests.find(id);
    if (it == db_->digests.end()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{it->second};
  }
  Op<void> set_digest(std::string id, std::string digest) override {
    MEM_FAIL("set_digest");
    std::lock_guard lk(db_->mu);
    db_->digests[id] = digest;
    co_return ok();
  }

 private:
  std::shared_ptr<MemoryDb> db_;
  std::shared_ptr<const app::onboarding::ChannelList> channels_;
};

class MemMessages final : public app::MessageStore {
 public:
  explicit MemMessages(std::shared_ptr<MemoryDb> db) : db_(std::move(db)) {}
  Op<void> append(domain::Message m) override {
    MEM_FAIL("append");
    std::lock_guard lk(db_->mu);
    m.turn.reset();
    db_->messages.push_back(std::move(m));
    co_return ok();
  }
  Op<std::optional<domain::Thread>> open_turn(app::TurnOpening o) override {
    if (auto pause = db_->take_pause("open_turn")) co_await pause();
    std::lock_guard lk(db_->mu);
    // It stores what create, append, touch and record_client_send store: it fails where any of them would.
    if (db_->should_fail("open_turn") || (o.new_thread && db_->should_fail("create")) || db_->should_fail("append") ||
        db_->should_fail("touch") || (o.client_id && db_->should_fail("record_client_send")))
      co_return fail(down());
    if (o.new_thread) {
      if (db_->threads.count(o.new_thread->id)) co_return fail(Error::internal("exists"));
      db_->threads[o.new_thread->id] = *o.new_thread;
    }
    auto it = db_->threads.find(o.user.thread_id);
    if (it == db_->threads.end()) co_return std::optional<domain::Thread>{};
    if (o.new_session) db_->session_keys.erase(it->first);
    if (o.client_id) {
      if (auto entry = db_->ledger.find(*o.client_id); entry != db_->ledger.end())
        entry->second = domain::ClientSend{o.user.thread_id, o.user.id, o.agent.id};
    }
    for (auto* m : {&o.user, &o.agent}) {
      m->turn.reset();
      db_->messages.push_back(std::move(*m));
    }
    it->second.state = domain::ThreadState::running;
    it->second.preview = o.preview;
    it->second.updated_at_ms = o.at_ms;
    it->second.message_count = static_cast<std::uint32_t>(std::count_if(
        db_->messages.begin(), db_->messages.end(), [&](auto& m) { return m.thread_id == it->first; }));
    co_return std::optional<domain::Thread>{it->second};
  }
  Op<std::vector<std::string>> threads_streaming() override {
    MEM_FAIL("threads_streaming");
    std::lock_guard lk(db_->mu);
    std::vector<std::string> out;
    for (auto& m : db_->messages) {
      if (m.delivery == domain::Delivery::streaming && std::find(out.begin(), out.end(), m.thread_id) == out.end())
        out.push_back(m.thread_id);
    }
    std::sort(out.begin(), out.end());
    co_return out;
  }
  Op<std::vector<std::string>> threads_cut(std::int64_t since_ms) override {
    MEM_FAIL("threads_cut");
    std::lock_guard lk(db_->mu);
    std::map<std::string, const domain::Message*> newest;  // thread → its newest answer
    for (auto& m : db_->messages)
      if (m.author == domain::Author::agent) newest[m.thread_id] = &m;
    std::vector<std::string> out;
    for (auto& [thread, m] : newest) {
      auto it = db_->endings.find(m->id);
      if (it != db_->endings.end() && it->second == app::StreamEnd::cut && m->created_at_ms >= since_ms &&
          !db_->settled_cuts.contains(m->id))
        out.push_back(thread);
    }
    co_return out;
  }
  Op<void> settle_cuts(std::vector<std::string> thread_ids, std::int64_t before_ms) override {
    MEM_FAIL("settle_cuts");
    std::lock_guard lk(db_->mu);
    for (auto& m : db_->messages) {
      auto it = db_->endings.find(m.id);
      if (it != db_->endings.end() && it->second == app::StreamEnd::cut && m.created_at_ms < before_ms &&
          std::find(thread_ids.begin(), thread_ids.end(), m.thread_id) != thread_ids.end())
        db_->settled_cuts.insert(m.id);
    }
    co_return ok();
  }
  Op<std::vector<domain::Message>> page(std::string thread_id, std::optional<std::string> before,
                                        std::uint32_t limit) override {
    MEM_FAIL("page");
    std::lock_guard lk(db_->mu);
    std::vector<domain::Message> all;
    for (auto& m : db_->messages)
      if (m.thread_id == thread_id && (!before || m.id < *before)) all.push_back(m);
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.id < b.id; });
    if (all.size() > limit) all.erase(all.begin(), all.end() - limit);
    co_return all;
  }
  Op<std::vector<domain::Message>> window(std::string thread_id, std::string from, std::optional<std::string> before,
                                          std::uint32_t limit) override {
    auto got = co_await page(std::move(thread_id), std::move(before), limit);
    if (got) std::erase_if(*got, [&](const auto& m) { return m.id < from; });
    co_return got;
  }
  Op<std::vector<domain::SearchHit>> search(std::string, std::optional<std::string>, std::uint32_t limit) override {
    std::lock_guard lk(db_->mu);
    db_->calls["search_limit:" + std::to_string(limit)]++;
    co_return std::vector<domain::SearchHit>{};
  }
  Op<void> stream_append(std::string id, std::string piece) override {
    MEM_FAIL("stream_append");
    std::lock_guard lk(db_->mu);
    db_->stream_appends.push_back(piece);
    for (auto& m : db_->messages)
      if (m.id == id && m.delivery == domain::Delivery::streaming) m.text += piece;
    co_return ok();
  }
  Op<void> finish_stream(std::string id, app::StreamEnd end, std::optional<std::string> tail,
                         std::optional<std::string> whole = std::nullopt) override {
    MEM_FAIL("finish_stream");
    std::lock_guard lk(db_->mu);
    close_locked(*db_, id, end, tail, whole);
    co_return ok();
  }
  Op<std::optional<domain::Thread>> close_with_thread(std::string id, app::StreamEnd end,
                                                      std::optional<std::string> tail, std::optional<std::string> whole,
                                                      std::string thread_id, app::ThreadAfter thread) override {
    if (auto pause = db_->take_pause("close_with_thread")) co_await pause();
    MEM_FAIL("close_with_thread");
    std::lock_guard lk(db_->mu);
    // One write of what finish_stream and touch store: refused where either would be (the failures set for those
    // are left to them), and then nothing is stored.
    if (db_->would_fail("finish_stream") || db_->would_fail("touch")) co_return fail(down());
    close_locked(*db_, id, end, tail, whole);
    co_return touch_locked(*db_, thread_id, thread.state, thread.preview, thread.at_ms);
  }
  Op<void> set_turn(std::string id, domain::Turn turn) override {
    MEM_FAIL("set_turn");
    std::lock_guard lk(db_->mu);
    for (auto& m : db_->messages)
      if (m.id == id) m.turn = turn;
    co_return ok();
  }
  Op<std::vector<domain::TurnRecord>> turns_since(std::int64_t) override {
    co_return std::vector<domain::TurnRecord>{};
  }

 private:
  std::shared_ptr<MemoryDb> db_;
};

class MemAttachments final : public app::AttachmentStore {
 public:
  explicit MemAttachments(std::shared_ptr<MemoryDb> db) : db_(std::move(db)) {}
  Op<void> insert(std::string thread_id, domain::Attachment a) override {
    MEM_FAIL("insert");
    std::lock_guard lk(db_->mu);
    db_->attachments[a.id] = {thread_id, a};
    co_return ok();
  }
  Op<domain::Attachment> insert_keyed(std::string thread_id, domain::Attachment a, std::string key) override {
    MEM_FAIL("insert_keyed");
    std::lock_guard lk(db_->mu);
    auto [at, added] = db_->upload_keys.emplace(std::move(key), a.id);
    if (!added) co_return db_->attachments.at(at->second).second;
    db_->attachments[a.id] = {thread_id, a};
    co_return a;
  }
  Op<std::optional<domain::Attachment>> by_upload_key(std::string key) override {
    std::lock_guard lk(db_->mu);
    auto at = db_->upload_keys.find(key);
    if (at == db_->upload_keys.end()) co_return std::optional<domain::Attachment>{};
    co_return db_->attachments.at(at->second).second;
  }
  Op<std::vector<std::string>> stored_names() override {
    std::lock_guard lk(db_->mu);
    std::vector<std::string> out;
    for (auto& [id, entry] : db_->attachments) out.push_back(entry.second.stored_name);
    co_return out;
  }
  Op<std::vector<domain::Attachment>> get_many(std::vector<std::string> ids) override {
    MEM_FAIL("get_many");
    std::lock_guard lk(db_->mu);
    std::vector<domain::Attachment> out;
    for (auto& id : ids)
      if (auto it = db_->attachments.find(id); it != db_->attachments.end()) out.push_back(it->second.second);
    co_return out;
  }
  Op<std::vector<std::pair<std::string, domain::Attachment>>> recent(std::uint32_t) override {
    co_return std::vector<std::pair<std::string, domain::Attachment>>{};
  }

 private:
  std::shared_ptr<MemoryDb> db_;
};

class MemPrefs final : public app::PrefsStore {
 public:
  explicit MemPrefs(std::shared_ptr<MemoryDb> db) : db_(std::move(db)) {}
  Op<std::optional<std::string>> get(std::string key) override {
    std::lock_guard lk(db_->mu);
    auto it = db_->prefs.find(key);
    if (it == db_->prefs.end()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{it->second.value};
  }
  Op<void> put(std::string key, std::string value) override {
    std::lock_guard lk(db_->mu);
    db_->prefs[key].value = value;
    co_return ok();
  }
  Op<std::optional<app::PrefValue>> get_rev(std::string key) override {
    std::lock_guard lk(db_->mu);
    auto it = db_->prefs.find(key);
    if (it == db_->prefs.end()) co_return std::optional<app::PrefValue>{};
    co_return std::optional<app::PrefValue>{it->second};
  }
  Op<app::RevWrite> put_if_rev(std::string key, std::string value, std::optional<std::int64_t> expected) override {
    MEM_FAIL("put_if_rev");
    std::lock_guard lk(db_->mu);
    auto it = db_->prefs.find(key);
    const std::int64_t rev = it == db_->prefs.end() ? 0 : it->second.rev;
    if (expected && *expected != rev)
      co_return app::RevWrite{app::RevConflict{it == db_->prefs.end() ? std::string() : it->second.value, rev}};
    db_->prefs[key] = app::PrefValue{value, rev + 1};
    co_return app::RevWrite{app::RevWritten{rev + 1}};
  }

 private:
  std::shared_ptr<MemoryDb> db_;
};

class MemQueue final : public app::QueueStore {
 public:
  explicit MemQueue(std::shared_ptr<MemoryDb> db) : db_(std::move(db)) {}
  Op<void> push(domain::Queued item) override {
    if (auto pause = db_->take_pause("push")) co_await pause();
    MEM_FAIL("push");
    {
      std::lock_guard lk(db_->mu);
      if (!db_->threads.count(item.thread_id)) co_return fail(Error::internal("no thread"));
      // The id is the key, as in the real stores: a second push of one item is refused.
      if (!db_->queued.try_emplace(item.id, item).second)
        co_return fail(Error::internal("UNIQUE constraint failed: queued.id"));
    }
    if (auto pause = db_->take_pause("pushed")) co_await pause();
    co_return ok();
  }
  Op<std::vector<domain::Queued>> list(std::string thread_id) override {
    MEM_FAIL("list");
    std::lock_guard lk(db_->mu);
    std::vector<domain::Queued> out;
    for (auto& [id, q] : db_->queued)
      if (q.thread_id == thread_id) out.push_back(q);
    co_return out;
  }
  Op<bool> remove(std::string thread_id, std::string item_id) override {
    std::lock_guard lk(db_->mu);
    auto it = db_->queued.find(item_id);
    if (it == db_->queued.end() || it->second.thread_id != thread_id) co_return false;
    db_->queued.erase(it);
    co_return true;
  }
  Op<std::vector<domain::Queued>> drain(std::string thread_id) override {
    MEM_FAIL("drain");
    std::lock_guard lk(db_->mu);
    std::vector<domain::Queued> out;
    for (auto it = db_->queued.begin(); it != db_->queued.end();) {
      if (it->second.thread_id == thread_id) {
        out.push_back(it->second);
        it = db_->queued.erase(it);
      } else {
        ++it;
      }
    }
    co_return out;
  }
  Op<std::vector<std::string>> threads_with_queue() override {
    MEM_FAIL("threads_with_queue");
    std::lock_guard lk(db_->mu);
    std::set<std::string> ids;
    for (auto& [id, q] : db_->queued) ids.insert(q.thread_id);
    co_return std::vector<std::string>(ids.begin(), ids.end());
  }
  Op<std::optional<domain::ClientSend>> claim_client_send(std::string client_id, std::int64_t) override {
    if (auto pause = db_->take_pause("claim_client_send")) co_await pause();
    MEM_FAIL("claim_client_send");
    std::lock_guard lk(db_->mu);
    auto it = db_->ledger.find(client_id);
    if (it != db_->ledger.end()) co_return std::optional<domain::ClientSend>{it->second};
    db_->ledger[client_id] = domain::ClientSend{};
    co_return std::optional<domain::ClientSend>{};
  }
  Op<void> record_client_send(std::string client_id, domain::ClientSend sent) override {
    if (auto pause = db_->take_pause("record_client_send")) co_await pause();
    MEM_FAIL("record_client_send");
    std::lock_guard lk(db_->mu);
    if (auto it = db_->ledger.find(client_id); it != db_->ledger.end()) it->second = sent;
    co_return ok();
  }
  Op<void> forget_client_send(std::string client_id) override {
    MEM_FAIL("forget_client_send");
    std::lock_guard lk(db_->mu);
    db_->ledger.erase(client_id);
    co_return ok();
  }

 private:
  std::shared_ptr<MemoryDb> db_;
};

class MemBlobs final : public app::BlobStore {
 public:
  explicit MemBlobs(std::shared_ptr<MemoryDb> db) : db_(std::move(db)) {}
  boost::asio::awaitable<Result<void>> put(std::string name, std::string body) override {
    MEM_FAIL("blob_put");
    std::lock_guard lk(db_->mu);
    db_->blobs[name] = body;
    unsettled_.insert(name);
    co_return ok();
  }
  boost::asio::awaitable<Result<std::optional<std::string>>> read(std::string name) override {
    std::lock_guard lk(db_->mu);
    auto it = db_->blobs.find(name);
    if (it == db_->blobs.end()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{it->second};
  }
  boost::asio::awaitable<std::optional<std::filesystem::path>> exists(std::string name) override {
    std::lock_guard lk(db_->mu);
    if (!db_->blobs.count(name)) co_return std::nullopt;
    co_return std::filesystem::path("/blobs") / name;
  }
  boost::asio::awaitable<void> remove(std::string name) override {
    std::lock_guard lk(db_->mu);
    db_->blobs.erase(name);
    unsettled_.erase(name);
    co_return;
  }
  boost::asio::awaitable<void> settle(std::string name) override {
    std::lock_guard lk(db_->mu);
    unsettled_.erase(name);
    co_return;
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> unsettled() override {
    std::lock_guard lk(db_->mu);
    co_return std::vector<std::string>(unsettled_.begin(), unsettled_.end());
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> names() override {
    std::lock_guard lk(db_->mu);
    std::vector<std::string> out;
    for (auto& [name, body] : db_->blobs) out.push_back(name);
    co_return out;
  }
  // Incoming files are real files in the system's temporary folder; adopting one reads it into the map.
  boost::asio::awaitable<Result<app::IncomingFile>> incoming() override {
    MEM_FAIL("blob_incoming");
    auto file = std::filesystem::temp_directory_path() / ("mem-blob-" + new_uuid_v4());
    std::ofstream(file, std::ios::binary).flush();
    co_return app::IncomingFile(std::move(file));
  }
  boost::asio::awaitable<Result<void>> adopt(std::string name, app::IncomingFile file) override {
    MEM_FAIL("blob_put");
    std::ifstream in(file.path(), std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::lock_guard lk(db_->mu);
    db_->blobs[name] = std::move(body);
    unsettled_.insert(name);
    co_return ok();
  }

 private:
  std::shared_ptr<MemoryDb> db_;
  std::set<std::string> unsettled_;  // under db_->mu
};

}  // namespace

domain::Thread MemoryDb::add_thread(std::string id, domain::ThreadState state, std::string preview,
                                    std::int64_t updated_at_ms) {
  std::lock_guard lk(mu);
  domain::Thread t;
  t.id = id;
  t.title = "갈래 " + id;
  t.state = state;
  t.preview = std::move(preview);
  t.updated_at_ms = updated_at_ms;
  threads[id] = t;
  return t;
}

std::optional<domain::Thread> MemoryDb::thread(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = threads.find(id);
  if (it == threads.end()) return std::nullopt;
  return it->second;
}

std::optional<domain::Message> MemoryDb::message(const std::string& id) {
  std::lock_guard lk(mu);
  for (auto& m : messages)
    if (m.id == id) return m;
  return std::nullopt;
}

std::vector<domain::Message> MemoryDb::thread_messages(const std::string& thread_id) {
  std::lock_guard lk(mu);
  std::vector<domain::Message> out;
  for (auto& m : messages)
    if (m.thread_id == thread_id) out.push_back(m);
  return out;
}

std::vector<domain::Queued> MemoryDb::queue_of(const std::string& thread_id) {
  std::lock_guard lk(mu);
  std::vector<domain::Queued> out;
  for (auto& [id, q] : queued)
    if (q.thread_id == thread_id) out.push_back(q);
  return out;
}

std::optional<std::string> MemoryDb::session_key(const std::string& thread_id) {
  std::lock_guard lk(mu);
  auto it = session_keys.find(thread_id);
  if (it == session_keys.end()) return std::nullopt;
  return it->second;
}

MemoryStores::MemoryStores() {
  stores.threads = std::make_shared<MemThreads>(db, channels);
  stores.messages = std::make_shared<MemMessages>(db);
  stores.attachments = std::make_shared<MemAttachments>(db);
  stores.prefs = std::make_shared<MemPrefs>(db);
  stores.queue = std::make_shared<MemQueue>(db);
  blobs = std::make_shared<MemBlobs>(db);
}

}  // namespace tavrel::testing
