#pragma once
// The terminal sessions: programs (a shell or claude) on pseudo-terminals of this machine, each with an output
// ring that late viewers replay, any number of viewers that watch and type, the size votes of those viewers, the
// limits on live sessions and on the open rate, the sweep of forgotten sessions and the change notifications.
//
// Each session runs three threads: the reader ("term-r-…") pushes output into the ring and the viewers' feeds,
// the writer ("term-w-…") writes the input queue into the terminal, the exit waiter ("term-x-…") reports the
// program's end. They hold shared handles of the session and end by themselves: the reader at the end of the
// output, the writer when the input queue closes, the exit waiter when the program ends. Closing a session (the
// sweep too) stops its terminal, which ends the reader's and the writer's waits at once whatever the programs on
// it do, and has the killer end every process still attached to the terminal (also after the program's exit: a
// process that left its session may still hold the terminal). The service owns the threads (`threads_`): it joins
// each once it has ended, and its destruction waits for those still running for at most `stop_wait_ms`, then
// names the ones that did not end in a warning and lets them go.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/terminal/ports.hpp"
#include "domain/terminal/size.hpp"
#include "domain/terminal/terminal.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/byte_queue.hpp"
#include "support/async/channel.hpp"
#include "support/async/threads.hpp"
#include "support/core/clock.hpp"
#include "support/core/uuid.hpp"

namespace tavrel::app::terminal {

using domain::TermSessionView;
using domain::TermState;

struct TermConfig {
  std::uint64_t max_live = 8;                  // sessions in a live state at once
  std::uint64_t detached_keep_ms = 14'400'000;  // a detached session is swept after this long
  std::uint64_t exited_keep_ms = 600'000;       // an exited session is swept after this long
  std::uint64_t ring_bytes = 2'097'152;         // output bytes kept per session
  std::uint64_t input_limit = 65'536;           // largest input message (checked by the socket, not here)
  std::uint64_t opens_per_minute = 20;          // opens accepted within any 60 s
  std::uint64_t stop_wait_ms = 2'000;           // how long the service's end waits for the sessions' threads
};

inline constexpr std::int64_t kOpenRateWindowMs = 60'000;
// The bytes typed into a session and not yet taken by its program: a paste beyond it waits for room.
inline constexpr std::size_t kInputQueueBytes = 1'048'576;
inline constexpr std::size_t kFeedEvents = 64;
inline constexpr std::size_t kChangeCapacity = 64;
inline constexpr std::size_t kRememberClosed = 256;
inline constexpr std::size_t kReadBlock = 65'536;
inline constexpr std::size_t kTitleChars = 60;

// An entry of a viewer's feed.
struct TermEvent {
  enum class Kind { output, size, exit, closed };
  Kind kind = Kind::closed;
  std::uint64_t offset = 0;                    // output: offset of the first byte
  std::shared_ptr<const std::string> bytes;    // output: the chunk as read, shared by every viewer
  std::uint16_t cols = 0, rows = 0;            // size
  std::int32_t code = 0;                       // exit
};

using Feed = async::Channel<TermEvent>;

// `failed`: the open job itself failed on its way through the blocking pool (open_session only).
enum class OpenErrorKind { too_many, too_soon, launch, spawn, failed };
struct OpenError {
  OpenErrorKind kind = OpenErrorKind::spawn;
  LaunchError launch = LaunchError::bad_cwd;  // for launch
  std::string text;                           // for spawn and failed
};

enum class TermError { not_found, closed, ahead };

// The viewers' size wishes: the leader's wish is the size in force.
struct SizeVotes {
  struct Entry {
    std::uint64_t viewer;
    std::uint16_t cols, rows;
  };
  std::optional<std::uint64_t> leader;
  std::vector<Entry> entries;

  using Size = std::pair<std::uint16_t, std::uint16_t>;
  // Each gives the new size in force when it changed (or there was none before).
  std::optional<Size> set(std::uint64_t viewer, std::uint16_t cols, std::uint16_t rows, bool lead);
  std::optional<Size> remove(std::uint64_t viewer);
  std::optional<Size> take_lead(std::uint64_t viewer);

 private:
  std::optional<Size> effective() const;
  std::optional<Size> changed(std::optional<Size> before) const;
};

// The newest output bytes, up to a limit: a circular buffer that starts small and grows as output arrives.
class ByteRing {
 public:
  explicit ByteRing(std::size_t limit, std::size_t initial);
  std::size_t size() const { return size_; }
  std::size_t limit() const { return limit_; }
  // Appends the chunk, dropping the oldest bytes beyond the limit (a chunk longer than the limit leaves its tail).
  void append(std::string_view chunk);
  // The last `n` bytes (n at most size()).
  std::string tail(std::size_t n) const;

 private:
  void grow(std::size_t need);
  std::vector<char> buf_;
  std::size_t limit_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

class TermSession {
 public:
  TermSession(std::string id, TermKind kind, std::string cwd, std::int64_t created_ms, std::optional<std::uint32_t> pid,
              std::shared_ptr<ResizeHandle> resize, std::shared_ptr<async::ByteQueue> input,
              std::shared_ptr<PtyControl> control, std::string title, std::uint16_t cols, std::uint16_t rows,
              std::uint64_t ring_bytes);
  ~TermSession();
  TermSession(const TermSession&) = delete;
  TermSession& operator=(const TermSession&) = delete;

  const std::string& id() const { return id_; }
  std::optional<std::uint32_t> pid() const { return pid_; }
  TermSessionView view() const;
  // The output end, read under the session lock.
  std::uint64_t output_end() const;
  // Appends a chunk to the ring and sends it to every viewer (the reader thread).
  void push_output(std::string chunk);

 private:
  friend class TerminalService;
  struct Viewer {
    std::uint64_t id;
    std::shared_ptr<Feed> feed;
  };

  // All under mu_.
  void fan_out(const TermEvent& event, bool count);
  void apply_size(std::uint16_t cols, std::uint16_t rows);
  void apply(std::optional<SizeVotes::Size> size) {
    if (size) apply_size(size->first, size->second);
  }
  void viewer_rule(std::int64_t now);
  std::uint64_t ring_start() const { return bytes_ - ring_.size(); }
  TermSessionView view_locked() const;

  const std::string id_;
  const TermKind kind_;
  const std::string cwd_;
  const std::int64_t created_ms_;
  const std::optional<std::uint32_t> pid_;
  const std::shared_ptr<ResizeHandle> resize_;
  // The sending end of the input queue; the writer thread receives. Closed when the session goes.
  const std::shared_ptr<async::ByteQueue> input_;
  // Stops the terminal's reader and writer; none from a port without one.
  const std::shared_ptr<PtyControl> control_;

  mutable std::mutex title_mu_;
  std::string title_;

  mutable std::mutex mu_;
  TermState state_ = TermState::detached;
  std::int32_t exit_code_ = 0;
  std::int64_t changed_at_ms_;
  ByteRing ring_;
  std::uint64_t bytes_ = 0;
  std::vector<Viewer> viewers_;
  std::uint64_t lagged_ = 0;
  std::uint16_t cols_, rows_;
  SizeVotes votes_;
};

class TerminalService;

// Detaches its viewer when it goes: whatever becomes of an attach result (a socket loop that ends, an upgrade
// that never completes), the viewer leaves the session.
class ViewerLease {
 public:
  ViewerLease(std::weak_ptr<TerminalService> service, std::shared_ptr<TermSession> session, std::uint64_t viewer)
      : service_(std::move(service)), session_(std::move(session)), viewer_(viewer) {}
  ViewerLease(ViewerLease&&) noexcept = default;
  ViewerLease& operator=(ViewerLease&&) = delete;
  ViewerLease(const ViewerLease&) = delete;
  ~ViewerLease();

 private:
  std::weak_ptr<TerminalService> service_;
  std::shared_ptr<TermSession> session_;
  std::uint64_t viewer_;
};

// What attach hands a new viewer.
struct TermAttach {
  bool gap = false;              // `since` lies before the ring start
  std::uint64_t since = 0;       // the requested offset, or the ring start
  std::uint64_t ring_start = 0;
  std::string replay;            // the kept output from replay_start to the end
  std::uint64_t replay_start = 0;
  TermState state = TermState::detached;
  std::int32_t exit_code = 0;
  std::shared_ptr<Feed> feed;    // the viewer's end; dropping the attach closes it
  std::shared_ptr<TermSession> session;
  std::uint64_t viewer = 0;
  std::uint16_t cols = 0, rows = 0;
  std::unique_ptr<ViewerLease> lease;  // detaches the viewer when the attach result goes
  TermAttach() = default;
  TermAttach(TermAttach&&) noexcept = default;
  TermAttach& operator=(TermAttach&&) noexcept = default;
  ~TermAttach();
};

struct TermReplay {
  enum class Status { ok, gap, ahead };
  Status status = Status::ok;
  std::uint64_t since = 0;
  std::uint64_t ring_start = 0;
  std::string replay;
  std::uint64_t replay_start = 0;
};

class TerminalService : public std::enable_shared_from_this<TerminalService> {
 public:
  static std::shared_ptr<TerminalService> create(std::shared_ptr<PtyPort> pty, Launcher launcher, Killer killer,
                                                 std::shared_ptr<const Clock> clock, TermConfig config);
  ~TerminalService();
  TerminalService(const TerminalService&) = delete;
  TerminalService& operator=(const TerminalService&) = delete;

  const TermConfig& config() const { return config_; }

  // Starts a program and its threads (blocking: run it on the blocking pool). Sends "term.opened".
  std::expected<TermSessionView, OpenError> open(TermKind kind, std::optional<std::string> cwd, std::uint16_t cols,
                                                 std::uint16_t rows, std::optional<std::string> title);
  std::vector<TermSessionView> list() const;
  std::expected<TermSessionView, TermError> rename(const std::string& id, std::string_view title);
  std::expected<void, TermError> close(const std::string& id);
  // Closes the sessions detached or exited for too long; the number closed.
  std::size_t sweep();
  async::BroadcastReceiver<std::string> subscribe() const { return changes_.subscribe(); }

  using Size = domain::TermSize;
  std::expected<TermAttach, TermError> attach(const std::string& id, std::optional<std::uint64_t> since,
                                              std::optional<Size> size);
  void detach(const std::shared_ptr<TermSession>& session, std::uint64_t viewer);
  void resize(const std::shared_ptr<TermSession>& session, std::uint64_t viewer, std::uint16_t cols,
              std::uint16_t rows);
  // True when the session took the bytes; waits while its input queue is full.
  boost::asio::awaitable<bool> write_input(std::shared_ptr<TermSession> session, std::uint64_t viewer,
                                           std::string bytes);
  TermReplay read_since(const TermSession& session, std::uint64_t since) const;
  std::expected<std::shared_ptr<TermSession>, TermError> lookup(const std::string& id) const;
  void close_all();

  // From the exit thread.
  void on_exit(const std::shared_ptr<TermSession>& session, std::int32_t code);

 private:
  TerminalService(std::shared_ptr<PtyPort> pty, Launcher launcher, Killer killer, std::shared_ptr<const Clock> clock,
                  TermConfig config);
  bool start_threads(const std::shared_ptr<TermSession>& session, PtyProcess& process,
                     std::shared_ptr<async::ByteQueue> input, std::string& failure);
  std::size_t live_count() const;

  std::shared_ptr<PtyPort> pty_;
  Launcher launcher_;
  Killer killer_;
  std::shared_ptr<const Clock> clock_;
  const TermConfig config_;
  UuidV7Generator ids_;
  async::BroadcastSender<std::string> changes_{kChangeCapacity};

  mutable std::shared_mutex table_mu_;
  std::map<std::string, std::shared_ptr<TermSession>> table_;
  mutable std::mutex closed_mu_;
  std::deque<std::string> recently_closed_;
  std::mutex opens_mu_;
  std::deque<std::int64_t> open_times_;
  std::atomic<std::uint64_t> next_viewer_{1};
  // Declared last, so destroyed first: the sessions' threads end before the rest of the service goes.
  async::OwnedThreads threads_;
};

}  // namespace tavrel::app::terminal
