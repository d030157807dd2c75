#pragma once
// The one application service behind every conversation operation: sending, queueing, running and
// finishing turns, cancelling, restart recovery, the shutdown drain and the plain reads and writes of the
// API. Built once at start-up and shared by every task that works on conversations.
//
// Locking: `turn_locks_`, `running_turns_`, `last_location_` and `queue_noticed_` each sit behind their own
// std::mutex, held for a few statements and never across a co_await. The per-thread turn lock and the
// enqueue lock are FIFO async mutexes that may be held across waits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/ports/engine.hpp"
#include "app/ports/event_bus.hpp"
#include "app/ports/side_models.hpp"
#include "app/ports/stores.hpp"
#include "app/ports/blob_store.hpp"
#include "app/chat/answer_closes.hpp"
#include "app/chat/send_commit.hpp"
#include "app/chat/send_request.hpp"
#include "app/chat/sends_in_flight.hpp"
#include "app/chat/turn_channel.hpp"
#include "app/onboarding/channels.hpp"
#include "domain/attachments/attachment.hpp"
#include "domain/chat/client_send.hpp"
#include "domain/marks/display.hpp"
#include "domain/chat/location.hpp"
#include "domain/chat/message.hpp"
#include "domain/chat/queue.hpp"
#include "domain/surface/surface.hpp"
#include "domain/search/find.hpp"
#include "domain/chat/thread.hpp"
#include "support/async/async_clock.hpp"
#include "support/async/async_mutex.hpp"
#include "support/async/task.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

namespace recording {
class TurnRecorder;
}
// Removes a stored upload body unless its record is stored (uploads.cpp).
class BodyGuard;

// The refusal of a request that needs the chat service (or its message store) on a hub built without one.
inline constexpr std::string_view kNoChatService = "대화 서비스가 없습니다";

// ---- fixed texts shared by the pipeline's modules ----
namespace notice {
inline constexpr std::string_view kRestart = "⚠️ 서버가 다시 시작돼서 답이 끊겼어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view kShutdown = "⚠️ 서버가 새 판으로 바뀌느라 답이 끊겼어요. 다시 뜨면 이어서 할게요.";
inline constexpr std::string_view kUserStop = "🛑 사용자가 중단했습니다.";
inline constexpr std::string_view kNewerMessage = "🛑 새 요청이 들어와서 앞선 답을 멈췄어요.";
inline constexpr std::string_view kThreadDeleted = "🛑 갈래를 지워서 답을 멈췄어요.";
inline constexpr std::string_view kStartFailed = "⚠️ 답을 시작하지 못했어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view kSessionLost = "⚠️ 이전 대화를 이어 가지 못했어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view kNoResult = "⚠️ 답을 받지 못하고 끝났어요. 같은 말을 다시 보내 주세요.";
inline constexpr std::string_view kStuckQueue =
    "⚠️ 줄 선 말을 아직 보내지 못했어요. 말은 줄에 남아 있고 제가 계속 다시 보낼게요.";
inline constexpr std::string_view kAutoResumePrompt =
    "[자동 이어서] 서버가 다시 시작돼 직전 답이 끊겼다. 끊긴 지점부터 이어서 끝까지 하라. 이미 끝낸 단계는 다시 "
    "하지 말고, 작업 폴더의 진행 메모(NOTE.md 등)가 있으면 그것부터 본다.";
inline constexpr std::string_view kAutoResumeMarker = "[자동 이어서]";
}  // namespace notice

// ---- limits and delays (every delay can be shortened through `PipelineTimings`) ----
inline constexpr std::size_t kQueueLimit = 50;
inline constexpr std::uint32_t kScanLimit = 1000;
inline constexpr std::uint32_t kRecoveryWindow = 20;
inline constexpr std::uint32_t kHistoryWindow = 32;
inline constexpr std::int64_t kAutoResumeMaxAgeMs = 21'600'000;
inline constexpr std::uint32_t kReadLimitMax = 500;

struct PipelineTimings {
  // Waits before the 2nd..5th attempt of a store write on the answer path (not scaled). A close of an answer that
  // the store refuses waits and is tried again after each of them in turn, then after the last one again and again.
  std::vector<std::int64_t> store_retry_ms{500, 1000, 2000, 4000};
  // The waits of the writer of closes the store refused, in the same way; empty: those of store_retry_ms.
  std::vector<std::int64_t> close_retry_ms;
  // How often a close writer that waits for the store looks whether it answers again (0: it waits its turn).
  std::int64_t close_probe_ms = 250;
  // Sleep between two looks of the shutdown drain.
  std::int64_t drain_poll_ms = 200;
  // Extra wait the drain allows once an idle thread holds queued messages.
  std::int64_t drain_idle_queue_cap_ms = 10'000;
};

// The timings under the test hook that holds closes (TAVREL_TEST_HOLD_CLOSES): the writer of closes the store
// refused waits a day before it tries one and does not look at the store meanwhile, so that while a test runs
// such a close is written only by the stop's drain or by a later close or send of its own thread.
PipelineTimings hold_closes(PipelineTimings timings);

// The error of a send into a thread that does not exist (404 at the API).
Error thread_missing(const std::string& thread_id);
// The error of a push into a full queue (429 at the API).
Error queue_full();

// What a hand-off gives a program outside the hub that takes the thread's conversation over.
struct Handoff {
  domain::Thread thread;
  bool released = false;  // the engine gave the thread's process up (false while a turn runs)
  std::optional<std::string> session_key;
};

// What a stop request did: whether a running answer was stopped, and whether the hub is shutting down.
struct StopOutcome {
  bool cancelled = false;
  bool restarting = false;
};

// A page of a thread's messages with the records of every attachment they name (in message order, repeats kept).
struct MessagePage {
  std::vector<domain::Message> messages;
  std::vector<domain::Attachment> attachments;
};

// A preference write checked against a revision.
struct PrefWritten {
  std::int64_t rev = 0;
};
struct PrefConflict {
  std::string value;
  std::int64_t rev = 0;
};
using PrefWrite = std::variant<PrefWritten, PrefConflict>;

// What a finish task runs: an engine request, or a turn the engine opened by itself.
struct TurnSourceRun {
  TurnRequest request;
};
struct TurnSourceAttach {
  OpenedTurn opened;
};
using TurnSource = std::variant<TurnSourceRun, TurnSourceAttach>;

// The four ports that closing an answer needs, cloned so that a detached task can hold them.
struct ClosingPorts {
  std::shared_ptr<MessageStore> messages;
  std::shared_ptr<ThreadStore> threads;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<Clock> clock;
};

// The turn now running in a thread.
struct RunningTurn {
  std::string message_id;  // the agent message it writes
  async::Task task;        // the finish task; the turn runs while it has not finished
  std::int64_t started_ms = 0;
  std::shared_ptr<recording::TurnRecorder> recorder;  // what the answer has streamed so far
  // Its finish has begun to write the close: the turn is over, and nothing cuts or stops it any more.
  bool closing = false;
};

// What the close of a cut answer does to its thread: marks it failed with the reason, or leaves it to the newer
// turn that cut the answer.
enum class CutThread { failed, left };

struct ReportedLocation {
  domain::Location location;
  std::int64_t at_ms = 0;
};

struct SideModels {
  std::shared_ptr<Titler> titler;
  std::shared_ptr<Suggester> suggester;
  std::shared_ptr<Recapper> recapper;
  std::shared_ptr<LinkTitles> link_titles;
};

struct ChatServiceDeps {
  std::optional<std::uint64_t> compact_window;  // tokens; none uses the model's window
  std::uint8_t rollover_pct = 100;              // 0 turns the rollover off
  Stores stores;
  std::shared_ptr<BlobStore> blobs;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<async::AsyncClock> clock;  // also what the pipeline's waits sleep on
  // The hub's known channel names: a new thread takes the channel its title names from them. Required.
  std::shared_ptr<const onboarding::ChannelList> channels;
  SideModels side;
  asio::any_io_executor executor;  // where the service's own tasks run
  PipelineTimings timings{};
  std::uint64_t retry_scale_permille = 1000;  // factor on the queue worker's waits
};

class ChatService {
 public:
  static std::shared_ptr<ChatService> create(ChatServiceDeps deps);

  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  std::string engine_name() const;

  // ---- send path: send_request.cpp, send_ledger.cpp, send_queue.cpp, turn_opening.cpp, each calling the next ----
  // The send of the API and the card swipe: checks the request (text or attachments, at most kMaxAttachments
  // that all exist, a client id of at most kMaxClientIdChars characters; a blank one is none) before anything is
  // stored, then sends it; a failure of the send is refused by its kind (a failure of no known kind is logged).
  // The send runs in a task of the service's: a caller that goes away before it has begun to write calls it off
  // (nothing is stored), and from that write on the send is the hub's to finish (SendCommit).
  asio::awaitable<SendAnswer> send_message(SendRequest req);
  // The thread an earlier send under the client id stored its message in (its ledger entry and the message it
  // names); none when no send of it got through, and then nothing is left claimed under it.
  asio::awaitable<Result<std::optional<std::string>>> sent_to(std::string client_id);
  // The send without the request checks: the client-id ledger, then dispatch. A retry of a send under way here
  // waits for that send's end: a duplicate of what it stored, or sent itself when it stored nothing. A duplicate
  // carries the earlier send's ids (a queued one: its thread's) and its thread as it reads now. `commit`, when
  // given, is the caller's hold on the send until it begins to write.
  asio::awaitable<Result<SendOutcome>> send(SendRequest req, std::shared_ptr<SendCommit> commit = {});
  // `commit`, when given, is asked before the send's first write, and names the client id whose ledger entry the
  // write that stores a turn's messages fills with them (a failure stores nothing).
  asio::awaitable<Result<SendOutcome>> dispatch(SendRequest req, std::shared_ptr<SendCommit> commit = {});
  // The ids of the send a ledger entry stands for when it got through: the messages it names are stored (or went
  // with their deleted thread), or (an entry never recorded) the thread's queue holds an item under the client id;
  // none when it did not. A failed look-up is the store's error.
  asio::awaitable<Result<std::optional<domain::ClientSend>>> earlier_send(const domain::ClientSend& earlier,
                                                                          const std::string& client_id,
                                                                          const std::optional<std::string>& thread_id);
  asio::awaitable<Result<Enqueued>> enqueue(std::string thread_id, SendRequest req);
  // Returns taken queued messages to the store; those it refuses are kept in memory for the next pass. True when
  // the thread's queue is empty afterwards.
  asio::awaitable<bool> put_back(std::string thread_id, std::vector<domain::Queued> items);
  // Stores the messages held back for the thread, in order; false while the store still refuses one, or while
  // another caller is storing them (nothing of the thread's may be sent ahead of them meanwhile).
  asio::awaitable<bool> return_held_back(const std::string& thread_id);
  // Opens a turn in the thread (a new one without an id) and starts the engine on it; a running answer is cut.
  // What the turn stores as it begins (a new thread, the user message, the streaming answer, the ledger entry of
  // the commit's client id) is one write; once it has committed, the turn is started whatever becomes of the caller.
  // A new thread is made from the text unless `opens` gives it whole (a schedule's: its title kept, not asked of the
  // title model).
  asio::awaitable<Result<Sent>> start_turn(std::optional<std::string> thread_id, std::string text,
                                           std::vector<std::string> attachments,
                                           std::optional<domain::Location> location,
                                           std::shared_ptr<SendCommit> commit = {},
                                           std::optional<domain::Thread> opens = std::nullopt);
  asio::awaitable<Result<TurnRequest>> prepare_request(std::string thread_id, std::string prompt,
                                                       std::vector<std::string> attachment_ids,
                                                       std::optional<std::string> effort,
                                                       std::optional<std::string> model);
  // The rest of a /clear once the thread's session key and digest are cleared: the engine's process let go, the
  // command and its fixed answer stored and told, the thread idle.
  asio::awaitable<Result<Sent>> clear_thread(domain::Thread thread, std::string text, std::int64_t now);
  // A /clear that opens its thread: the thread (idle), the command and its fixed answer stored in one write, then
  // told as the /clear of a thread is.
  asio::awaitable<Result<Sent>> clear_new_thread(domain::Thread thread, std::string text, std::int64_t now,
                                                 SendCommit& commit);

  // ---- turn tasks ----
  std::shared_ptr<async::AsyncMutex> thread_lock(const std::string& thread_id);
  void end_running_turn(const std::string& thread_id, const std::string& message_id);
  // The finish's claim on its turn before it writes the close: false when the turn was cut first (the cut closes
  // it); afterwards no cut or stop takes the turn.
  bool begin_close(const std::string& thread_id, const std::string& message_id);
  void spawn_turn_tasks(std::string thread_id, std::string message_id, std::string prompt, TurnSource source);
  void spawn_engine_turn_listener();

  // ---- cancellation, recovery, shutdown ----
  // Cuts the thread's running turn: the engine is interrupted and a closing task ends the answer with the reason,
  // as `end` says and doing to the thread what `thread` says; its handle, or none when no turn runs.
  std::optional<async::Task> cancel_turn(const std::string& thread_id, std::string reason,
                                         StreamEnd end = StreamEnd::stopped, CutThread thread = CutThread::failed);
  asio::awaitable<bool> cancel(std::string thread_id);
  // The stop route's operation: the user's stop (`cancel`), with the shutdown state as it stands afterwards; logs
  // INFO "중단 요청" {thread_item, cancelled, restarting}.
  asio::awaitable<StopOutcome> stop_request(std::string thread_id);
  // The stop route's name for closing an answer a dead process left streaming.
  asio::awaitable<bool> close_stale_answer(std::string thread_id, std::string notice_text) {
    return close_interrupted(std::move(thread_id), std::move(notice_text), StreamEnd::stopped);
  }
  ClosingPorts closing_ports() const;
  std::vector<std::string> running_threads() const;
  // A turn about to be opened (stored and started) holds an opening from before its first store write until it
  // is among the running turns. The drain closes the door and waits for the openings in flight, so a turn is
  // either cut with the others or never stored; once the door is closed no opening is given.
  class Opening {
   public:
    Opening() = default;
    explicit Opening(ChatService* svc) : svc_(svc) {}
    Opening(Opening&& o) noexcept : svc_(std::exchange(o.svc_, nullptr)) {}
    Opening& operator=(Opening&&) = delete;
    ~Opening() { if (svc_) svc_->end_opening(); }
    explicit operator bool() const { return svc_ != nullptr; }
   private:
    ChatService* svc_ = nullptr;
  };
  Opening begin_opening();
  void end_opening();
  std::size_t close_openings();
  asio::awaitable<Result<std::vector<std::string>>> queued_threads();
  // Closes the answers a stopped or crashed process left streaming in the thread, with the notice and as `end`
  // says, and marks the thread failed, through the closes (a close the store refuses waits and is written once it
  // answers, as any other); false when there was nothing to close.
  asio::awaitable<bool> close_interrupted(std::string thread_id, std::string notice, StreamEnd end);
  // The start's closing of what the last run left streaming; the threads closed (or whose close waits for the
  // store: WARN "지난 실행에서 끊긴 답을 아직 닫지 못했다 — 저장소가 받으면 닫는다" {thread}).
  asio::awaitable<std::vector<std::string>> interrupted_threads();
  // The threads whose newest answer was cut by the hub's own stop or crash (stored as such) within the age limit
  // of auto-resume, and not yet handled by a start.
  asio::awaitable<std::vector<std::string>> cut_threads();
  // Resumes the threads (skipping those the rules skip) and records every one of them as handled.
  asio::awaitable<std::size_t> auto_resume(std::vector<std::string> ids, std::int64_t max_age_ms);
  // A start that does not resume: the cut threads are recorded as handled, so that no later start offers them.
  asio::awaitable<void> leave_cuts(std::vector<std::string> ids);
  // Records the threads' cut answers that began before `before_ms` as handled (WARN when the store refuses).
  asio::awaitable<void> settle_cuts(std::vector<std::string> ids, std::int64_t before_ms);
  asio::awaitable<std::size_t> drain(std::uint64_t grace_ms);
  asio::awaitable<bool> cut_turn(std::string thread_id, std::string reason);

  // ---- send queue ----
  bool is_running(const std::string& thread_id) const;
  bool is_shutting_down() const { return shutting_down_.load(); }
  void publish_queue(const std::string& thread_id, std::vector<domain::Queued> items);
  asio::awaitable<Result<std::vector<std::string>>> threads_with_queue();
  asio::awaitable<bool> drain_queue(std::string thread_id);
  asio::awaitable<void> resume_queue(std::string thread_id);
  void spawn_queue_worker(std::string thread_id, std::uint32_t attempt);
  asio::awaitable<void> queue_notice(std::string thread_id);
  void spawn_queue_sweeper(std::int64_t period_ms);
  // The wait before queue-worker attempt n with a retry scale in per mille.
  static std::uint64_t queue_retry_delay_ms(std::uint32_t attempt, std::uint64_t scale_permille);

  // ---- plain reads and writes for the API ----
  asio::awaitable<Result<std::vector<domain::Thread>>> list_threads(std::uint32_t limit);
  asio::awaitable<Result<std::optional<domain::Thread>>> thread(std::string thread_id);
  asio::awaitable<Result<std::vector<domain::Message>>> messages(std::string thread_id,
                                                                 std::optional<std::string> before,
                                                                 std::uint32_t limit);
  asio::awaitable<Result<std::vector<domain::SearchHit>>> search(std::string query,
                                                                 std::optional<std::string> thread_id,
                                                                 std::uint32_t limit);
  asio::awaitable<Result<std::vector<domain::Attachment>>> attachments(std::vector<std::string> ids);
  asio::awaitable<Result<domain::Attachment>> save_upload(std::string thread_id, std::string file_name,
                                                         std::string declared_type, std::string body);
  // A new incoming file of the blob store, for an upload whose body is downloaded into it.
  asio::awaitable<Result<IncomingFile>> incoming_upload();
  // As save_upload, for a body of `size` bytes already in an incoming file: the store takes the file in as it is.
  // With an upload key, the attachment is the key's one: a key that made one already gives that one (this body
  // is removed again). Neither leaves a body without its record on any way out: a failed insert removes the
  // stored body before the answer, a caller cut during the insert leaves the removal to a task that looks the
  // record up, and a crash leaves it to the start (remove_unrecorded_bodies).
  asio::awaitable<Result<domain::Attachment>> adopt_upload(std::string thread_id, std::string file_name,
                                                          std::string declared_type, IncomingFile file,
                                                          std::uint64_t size,
                                                          std::optional<std::string> upload_key = std::nullopt);
  // The attachment an upload key made; none when it made none.
  asio::awaitable<Result<std::optional<domain::Attachment>>> keyed_upload(std::string upload_key);
  asio::awaitable<Result<std::optional<domain::Thread>>> update_display(std::string thread_id,
                                                                        domain::DisplayUpdate update);
  asio::awaitable<Result<std::vector<domain::Thread>>> threads_page(std::optional<std::int64_t> before,
                                                                    std::optional<std::string> before_id,
                                                                    std::optional<bool> archived,
                                                                    std::uint32_t limit);
  // The thread list route's read: without a filter the plain newest list, with one the page after the cursor
  // `before` (and `before_id`, its tie-breaker inside that millisecond).
  asio::awaitable<Result<std::vector<domain::Thread>>> thread_list(std::optional<std::int64_t> before,
                                                                   std::optional<std::string> before_id,
                                                                   std::optional<bool> archived,
                                                                   std::uint32_t limit);
  // The message list route's read: the window after `since` when one is named, else the page below `before`;
  // then the records of the attachments the messages name.
  asio::awaitable<Result<MessagePage>> message_page(std::string thread_id, std::optional<std::string> since,
                                                    std::optional<std::string> before, std::uint32_t limit);
  asio::awaitable<Result<std::vector<domain::Message>>> messages_since(std::string thread_id, std::string since,
                                                                       std::optional<std::string> before,
                                                                       std::uint32_t limit);
  asio::awaitable<Result<std::vector<std::pair<std::string, domain::Attachment>>>> recent_attachments(
      std::uint32_t limit);
  // One attachment record; none when no record has the id.
  asio::awaitable<Result<std::optional<domain::Attachment>>> attachment(std::string id);
  // The stored body of an attachment; none when it is gone.
  asio::awaitable<Result<std::optional<std::string>>> read_blob(std::string stored_name);
  // Publishes a browser-surface command for the thread's clients; false (and nothing published) when the
  // thread does not exist.
  asio::awaitable<Result<bool>> show_surface(std::string thread_id, domain::Surface surface);
  // Publishes a browser-surface question under its request id; false (and nothing published) when the thread
  // does not exist.
  asio::awaitable<Result<bool>> ask_surface(std::string thread_id, std::string request_id,
                                            domain::SurfaceQuery query);
  // Pins the given title (or unpins without one) and announces the thread; none when it does not exist.
  asio::awaitable<Result<std::optional<domain::Thread>>> rename_thread(std::string thread_id,
                                                                       std::optional<std::string> title);
  // Stops the thread's answer (the close runs on unawaited) and deletes the thread.
  asio::awaitable<Result<bool>> delete_thread(std::string thread_id);
  // Lets an outside program continue the thread: the engine gives its process up unless a turn runs.
  asio::awaitable<Result<Handoff>> handoff(std::string thread_id);
  // Sends what waits in the thread's queue; a failure starts the queue worker.
  asio::awaitable<void> continue_queue(std::string thread_id);
  asio::awaitable<Result<std::vector<domain::Queued>>> queue(std::string thread_id);
  asio::awaitable<Result<std::vector<domain::Queued>>> all_queues();
  // Empties the thread's queue; the removed items.
  asio::awaitable<Result<std::vector<domain::Queued>>> clear_queue(std::string thread_id);
  // Removes one waiting item of the thread; whether one was removed.
  asio::awaitable<Result<bool>> remove_queued(std::string thread_id, std::string item_id);
  asio::awaitable<Result<std::optional<std::string>>> pref(std::string key);
  asio::awaitable<Result<std::optional<std::pair<std::string, std::int64_t>>>> pref_with_rev(std::string key);
  asio::awaitable<Result<void>> set_pref(std::string key, std::string value);
  // A change of the tab bar written whole (ThreadStore::write_tabs); once stored, each preference is told as
  // set_pref tells it and each moved thread as update_display does.
  asio::awaitable<Result<void>> write_tabs(TabsWrite change);
  // Deletes the threads (stopping a running answer of each as delete_thread does) and writes the preferences, in one
  // transaction (ThreadStore::write_threads); each preference is told once stored.
  asio::awaitable<Result<void>> delete_threads_with(std::vector<std::string> thread_ids,
                                                    std::vector<std::pair<std::string, std::string>> prefs);
  asio::awaitable<Result<PrefWrite>> put_pref(std::string key, std::string value, std::optional<std::int64_t> expected);

  // ---- accessors ----
  const std::shared_ptr<ThreadStore>& thread_store() const { return thread_store_; }
  const std::shared_ptr<EventBus>& bus() const { return bus_; }
  const std::shared_ptr<Engine>& engine() const { return engine_; }
  const std::shared_ptr<async::AsyncClock>& clock() const { return clock_; }
  const std::shared_ptr<const onboarding::ChannelList>& channels() const { return channels_; }
  const std::shared_ptr<AnswerCloses>& closes() const { return closes_; }
  const asio::any_io_executor& executor() const { return executor_; }
  std::uint64_t retry_scale_permille() const { return retry_scale_permille_; }
  std::optional<ReportedLocation> last_location() const;
  const PipelineTimings& timings() const { return timings_; }
  asio::awaitable<void> sleep(std::int64_t ms) const;

 private:
  explicit ChatService(ChatServiceDeps deps);

  // send() in a task of its own, awaited: the caller's cancellation calls the send off while it has not begun to
  // write, and otherwise only ends the caller's wait.
  asio::awaitable<Result<SendOutcome>> send_handed_over(SendRequest req);
  // The answer to a send under a client id whose earlier send got through as `earlier` names.
  asio::awaitable<SendOutcome> duplicate_of(domain::ClientSend earlier, const std::string& client_id);

  asio::awaitable<void> queue_worker(std::string thread_id, std::uint32_t attempt, std::uint64_t scale);
  static asio::awaitable<void> queue_sweeper(std::weak_ptr<ChatService> weak, std::int64_t period_ms);
  static asio::awaitable<void> engine_turn_listener(std::shared_ptr<OpenedTurnReceiver> receiver,
                                                   std::weak_ptr<ChatService> weak);
  asio::awaitable<void> resume_after_cancel(async::Task closing, std::string thread_id);
  asio::awaitable<void> fail_turn_start(const Error& error, domain::Thread& thread, domain::Message& agent);
  // Takes the thread's running turn out of the table to cut it; none when no turn runs or its close has begun.
  std::optional<RunningTurn> take_running_turn(const std::string& thread_id);
  // Whether the thread's turn has begun to write its own close.
  bool is_closing(const std::string& thread_id) const;
  // Inserts the record of a stored upload body; on a failure the body is removed again.
  // Inserts the record of a stored body; the guard (armed before the body's write) removes the body on every
  // way out without its record.
  asio::awaitable<Result<domain::Attachment>> record_upload(std::string thread_id, domain::Attachment a,
                                                          std::optional<std::string> upload_key, BodyGuard& guard);

  // settings
  std::optional<std::uint64_t> compact_window_;
  std::uint8_t rollover_pct_;
  // ports
  std::shared_ptr<ThreadStore> thread_store_;
  std::shared_ptr<MessageStore> message_store_;
  std::shared_ptr<AttachmentStore> attachment_store_;
  std::shared_ptr<BlobStore> blob_store_;
  std::shared_ptr<PrefsStore> prefs_store_;
  std::shared_ptr<QueueStore> queue_store_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<async::AsyncClock> clock_;
  std::shared_ptr<const onboarding::ChannelList> channels_;
  SideModels side_;
  asio::any_io_executor executor_;
  PipelineTimings timings_;
  std::weak_ptr<ChatService> weak_self_;
  std::shared_ptr<AnswerCloses> closes_;

  // tables, locks and flags
  mutable std::mutex turn_locks_mu_;
  std::map<std::string, std::shared_ptr<async::AsyncMutex>> turn_locks_;
  mutable std::mutex running_mu_;
  std::map<std::string, RunningTurn> running_turns_;
  std::size_t openings_ = 0;       // under running_mu_
  bool openings_closed_ = false;   // under running_mu_
  mutable std::mutex location_mu_;
  std::optional<ReportedLocation> last_location_;
  async::AsyncMutex enqueue_lock_;
  std::uint64_t retry_scale_permille_ = 1000;
  std::mutex noticed_mu_;
  std::set<std::string> queue_noticed_;
  SendsInFlight sends_in_flight_;
  // Queued messages taken from the store whose put-back it refused: kept here, per thread and in order, until
  // the store takes them again.
  mutable std::mutex held_back_mu_;
  std::map<std::string, std::vector<domain::Queued>> held_back_;
  std::set<std::string> held_back_returning_;  // threads whose held-back messages a caller is storing now
  std::atomic<bool> shutting_down_{false};

};

}  // namespace tavrel::app
