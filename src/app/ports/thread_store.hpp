#pragma once
// Thread rows: the Thread record with its display marks, plus the session key, the digest and the
// title-pinned flag that belong to a thread without being part of the record.
// An id that no row has is never an error: reads give none or false, writes change nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/marks/display.hpp"
#include "domain/chat/client_send.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/queue.hpp"
#include "domain/chat/thread.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

// A change of the tab bar, written in one transaction: the named preferences in order (each under its stored
// revision + 1 with a history row, as an unchecked PrefsStore::put_if_rev) and the listed threads' channels.
struct TabsWrite {
  std::vector<std::pair<std::string, std::string>> prefs;     // key, value
  std::vector<std::pair<std::string, std::optional<std::string>>> channels;  // thread id, its new channel or none
};
struct TabsWritten {
  std::vector<std::int64_t> revs;     // the revision each preference was stored under, in order
  std::vector<domain::Thread> moved;  // the moved threads as stored afterwards (those still there)
};

// Threads deleted, threads written whole with their messages and queue items, and preferences after them, in one
// transaction: each removed thread deleted as remove deletes it, each new thread as given (its marks too) with its
// title pinned when asked, its messages (turns unset) counted in it and its queued items, then each preference as
// an unchecked PrefsStore::put_if_rev writes it, and the client-send ledger entry when given. All of it or nothing.
struct ThreadWithMessages {
  domain::Thread thread;
  bool title_pinned = false;
  std::vector<domain::Message> messages;
  std::vector<domain::Queued> queued;
};
struct ThreadsWrite {
  std::vector<std::string> removed;
  std::vector<ThreadWithMessages> threads;
  std::vector<std::pair<std::string, std::string>> prefs;  // key, value
  // A claimed client-send ledger entry filled in the same transaction (as QueueStore::record_client_send fills it).
  std::optional<std::pair<std::string, domain::ClientSend>> client_send;
};

class ThreadStore {
 public:
  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;

  virtual ~ThreadStore() = default;

  // Stores a new thread; an id that exists already is an error and changes nothing.
  virtual Op<void> create(domain::Thread thread) = 0;
  // At most `limit` threads, newest `updated_at_ms` first and, within one millisecond, greatest `id` first
  // (ids compared byte by byte).
  virtual Op<std::vector<domain::Thread>> list_recent(std::uint32_t limit) = 0;
  // As list_recent, only threads whose archived mark equals `archived` (when given) and that come after the
  // cursor in that order: `updated_at_ms` strictly below `before` (when given) or, with `before_id` too, equal
  // to `before` with an id below `before_id`. A cursor of the last thread a page gave is the next, older page,
  // however many threads share its millisecond. `before_id` without `before` counts for nothing.
  virtual Op<std::vector<domain::Thread>> list_page(std::optional<bool> archived, std::optional<std::int64_t> before,
                                                    std::optional<std::string> before_id, std::uint32_t limit) = 0;
  virtual Op<std::optional<domain::Thread>> get(std::string id) = 0;
  // Sets state, preview and time, recounts the thread's messages; the thread as stored afterwards.
  virtual Op<std::optional<domain::Thread>> touch(std::string id, domain::ThreadState state, std::string preview,
                                                  std::int64_t updated_at_ms) = 0;
  // Replaces the title; a thread without channel takes the one the title's leading tag names.
  virtual Op<std::optional<domain::Thread>> set_title(std::string id, std::string title) = 0;
  // Merges the update into the marks; the thread with its new marks.
  virtual Op<std::optional<domain::Thread>> set_display(std::string id, domain::DisplayUpdate update) = 0;
  virtual Op<bool> title_pinned(std::string id) = 0;
  virtual Op<void> set_title_pinned(std::string id, bool pinned) = 0;
  // A user's rename, in one write: a title pins it and replaces the title (as set_title does), none only unpins;
  // the thread as stored afterwards.
  virtual Op<std::optional<domain::Thread>> rename(std::string id, std::optional<std::string> title) = 0;
  // Writes a change of the tab bar whole or not at all (TabsWrite).
  virtual Op<TabsWritten> write_tabs(TabsWrite change) = 0;
  // Writes the threads with their messages and the preferences whole or not at all (ThreadsWrite); the revision
  // each preference was stored under, in order.
  virtual Op<std::vector<std::int64_t>> write_threads(ThreadsWrite write) = 0;
  virtual Op<std::optional<domain::Thread>> set_preview(std::string id, std::string preview) = 0;
  // Deletes the thread with its messages and queued items; true when a row was deleted.
  // Attachment rows, stored bodies and the client-send ledger stay.
  virtual Op<bool> remove(std::string id) = 0;
  virtual Op<std::optional<std::string>> session_key(std::string id) = 0;
  // None clears the stored key.
  virtual Op<void> set_session_key(std::string id, std::optional<std::string> key) = 0;
  virtual Op<std::optional<std::string>> digest(std::string id) = 0;
  virtual Op<void> set_digest(std::string id, std::string digest) = 0;
};

}  // namespace tavrel::app
