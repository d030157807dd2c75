#include "app/terminal/service.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>


#include "support/core/log.hpp"
#include "support/core/text.hpp"

namespace tavrel::app::terminal {
namespace {

bool is_live(TermState s) {
  return s == TermState::starting || s == TermState::running || s == TermState::detached;
}

std::string_view default_title(TermKind kind) { return kind == TermKind::shell ? "터미널" : "Claude"; }

void name_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

constexpr std::string_view kTarget = "tavrel_server::app::terminal";

// The writer thread: the input queue's blocks, written in order. It ends when the queue closes (the session went)
// or a write fails (the terminal was stopped, or its program is gone); the queue then refuses further input.
void writer_main(std::string name, std::shared_ptr<async::ByteQueue> input, std::shared_ptr<InputWriter> writer) {
  name_thread(name);
  while (auto block = input->receive()) {
    if (!writer->write_all(*block)) break;
  }
  input->close();
}

void reader_main(std::string name, std::shared_ptr<TermSession> session, std::shared_ptr<OutputReader> reader) {
  name_thread(name);
  std::string buf(kReadBlock, '\0');
  for (;;) {
    std::size_t n = reader->read(buf.data(), buf.size());
    if (n == 0) return;
    session->push_output(buf.substr(0, n));
  }
}

void exit_main(std::string name, std::weak_ptr<TerminalService> service, std::shared_ptr<TermSession> session,
               std::shared_ptr<ExitWaiter> waiter) {
  name_thread(name);
  std::int32_t code = waiter->wait();
  if (auto s = service.lock()) s->on_exit(session, code);
}

}  // namespace

// ---- the output ring ----

ByteRing::ByteRing(std::size_t limit, std::size_t initial) : limit_(std::max<std::size_t>(limit, 1)) {
  buf_.resize(std::min(limit_, initial));
}

void ByteRing::grow(std::size_t need) {
  if (need <= buf_.size()) return;
  std::size_t cap = std::min(limit_, std::max(need, buf_.size() * 2));
  std::vector<char> next(cap);
  for (std::size_t i = 0; i < size_; ++i) next[i] = buf_[(head_ + i) % buf_.size()];
  buf_ = std::move(next);
  head_ = 0;
}

void ByteRing::append(std::string_view chunk) {
  const std::size_t keep = std::min(chunk.size(), limit_);
  chunk = chunk.substr(chunk.size() - keep);
  if (size_ + keep > limit_) {
    const std::size_t surplus = size_ + keep - limit_;
    head_ = buf_.empty() ? 0 : (head_ + surplus) % buf_.size();
    size_ -= surplus;
  }
  grow(size_ + keep);
  std::size_t at = (head_ + size_) % buf_.size();
  std::size_t first = std::min(keep, buf_.size() - at);
  std::copy_n(chunk.data(), first, buf_.data() + at);
  std::copy_n(chunk.data() + first, keep - first, buf_.data());
  size_ += keep;
}

std::string ByteRing::tail(std::size_t n) const {
  n = std::min(n, size_);
  std::string out(n, '\0');
  if (n == 0) return out;
  std::size_t from = (head_ + size_ - n) % buf_.size();
  std::size_t first = std::min(n, buf_.size() - from);
  std::copy_n(buf_.data() + from, first, out.data());
  std::copy_n(buf_.data(), n - first, out.data() + first);
  return out;
}

// ---- size votes ----

std::optional<SizeVotes::Size> SizeVotes::effective() const {
  if (!leader) return std::nullopt;
  for (const auto& e : entries) {
    if (e.viewer == *leader) return Size{e.cols, e.rows};
  }
  return std::nullopt;
}

std::optional<SizeVotes::Size> SizeVotes::changed(std::optional<Size> before) const {
  auto now = effective();
  if (now && now != before) return now;
  return std::nullopt;
}

std::optional<SizeVotes::Size> SizeVotes::set(std::uint64_t viewer, std::uint16_t cols, std::uint16_t rows, bool lead) {
  auto before = effective();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.viewer == viewer; });
  if (it != entries.end()) {
    it->cols = cols;
    it->rows = rows;
  } else {
    entries.push_back({viewer, cols, rows});
  }
  if (lead || !leader) leader = viewer;
  return changed(before);
}

std::optional<SizeVotes::Size> SizeVotes::remove(std::uint64_t viewer) {
  auto before = effective();
  std::erase_if(entries, [&](const Entry& e) { return e.viewer == viewer; });
  if (leader == viewer) {
    leader.reset();
    if (!entries.empty()) leader = entries.back().viewer;
  }
  return changed(before);
}

std::optional<SizeVotes::Size> SizeVotes::take_lead(std::uint64_t viewer) {
  if (leader == viewer) return std::nullopt;
  auto before = effective();
  bool has = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.viewer == viewer; });
  if (!has) return std::nullopt;
  leader = viewer;
  return changed(before);
}

// ---- a session ----

TermSession::TermSession(std::string id, TermKind kind, std::string cwd, std::int64_t created_ms,
                         std::optional<std::uint32_t> pid, std::shared_ptr<ResizeHandle> resize,
                         std::shared_ptr<async::ByteQueue> input, std::shared_ptr<PtyControl> control,
                         std::string title, std::uint16_t cols, std::uint16_t rows, std::uint64_t ring_bytes)
    : id_(std::move(id)),
      kind_(kind),
      cwd_(std::move(cwd)),
      created_ms_(created_ms),
      pid_(pid),
      resize_(std::move(resize)),
      input_(std::move(input)),
      control_(std::move(control)),
      title_(std::move(title)),
      changed_at_ms_(created_ms),
      ring_(static_cast<std::size_t>(std::min<std::uint64_t>(ring_bytes, SIZE_MAX)), kReadBlock),
      cols_(cols),
      rows_(rows) {}

TermSession::~TermSession() {
  if (input_) input_->close();
}

TermSessionView TermSession::view_locked() const {
  TermSessionView v;
  v.id = id_;
  v.kind = kind_;
  {
    std::lock_guard title(title_mu_);
    v.title = title_;
  }
  v.cwd = cwd_;
  v.state = state_;
  v.viewers = viewers_.size();
  v.bytes = bytes_;
  v.lagged = lagged_;
  if (state_ == TermState::exited) v.exit_code = exit_code_;
  v.created_ms = created_ms_;
  v.cols = cols_;
  v.rows = rows_;
  return v;
}

TermSessionView TermSession::view() const {
  std::lock_guard lock(mu_);
  return view_locked();
}

std::uint64_t TermSession::output_end() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void TermSession::fan_out(const TermEvent& event, bool count) {
  std::erase_if(viewers_, [&](const Viewer& v) {
    if (v.feed->try_send(event)) return false;
    if (v.feed->is_closed()) return true;  // the viewer has gone
    if (count) ++lagged_;
    return false;
  });
}

void TermSession::push_output(std::string chunk) {
  std::lock_guard lock(mu_);
  TermEvent event;
  event.kind = TermEvent::Kind::output;
  event.offset = bytes_;
  bytes_ += chunk.size();
  ring_.append(chunk);
  event.bytes = std::make_shared<const std::string>(std::move(chunk));
  fan_out(event, true);
}

void TermSession::apply_size(std::uint16_t cols, std::uint16_t rows) {
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  if (resize_) (void)resize_->resize(cols, rows);  // a failed resize changes nothing the viewers see
  TermEvent event;
  event.kind = TermEvent::Kind::size;
  event.cols = cols;
  event.rows = rows;
  fan_out(event, false);
}

void TermSession::viewer_rule(std::int64_t now) {
  if (state_ == TermState::running && viewers_.empty()) {
    state_ = TermState::detached;
    changed_at_ms_ = now;
  } else if (state_ == TermState::detached && !viewers_.empty()) {
    state_ = TermState::running;
    changed_at_ms_ = now;
  }
}

// ---- viewer handles ----

ViewerLease::~ViewerLease() {
  if (auto service = service_.lock(); service && session_) service->detach(session_, viewer_);
}

TermAttach::~TermAttach() {
  if (feed) feed->close();
}

// ---- the service ----

TerminalService::TerminalService(std::shared_ptr<PtyPort> pty, Launcher launcher, Killer killer,
                                 std::shared_ptr<const Clock> clock, TermConfig config)
    : pty_(std::move(pty)),
      launcher_(std::move(launcher)),
      killer_(std::move(killer)),
      clock_(std::move(clock)),
      config_(config),
      ids_(*clock_) {}

std::shared_ptr<TerminalService> TerminalService::create(std::shared_ptr<PtyPort> pty, Launcher launcher,
                                                         Killer killer, std::shared_ptr<const Clock> clock,
                                                         TermConfig config) {
  return std::shared_ptr<TerminalService>(
      new TerminalService(std::move(pty), std::move(launcher), std::move(killer), std::move(clock), config));
}

TerminalService::~TerminalService() {
  close_all();
  const std::vector<std::string> left = threads_.let_go_after(std::chrono::milliseconds(config_.stop_wait_ms));
  if (!left.empty()) {
    std::string names;
    for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
    log::warn(kTarget, "끝나지 않은 터미널 스레드를 두고 내려간다", {{"threads", names}});
  }
}

std::size_t TerminalService::live_count() const {
  std::shared_lock table(table_mu_);
  std::size_t n = 0;
  for (const auto& [id, session] : table_) {
    std::lock_guard lock(session->mu_);
    if (is_live(session->state_)) ++n;
  }
  return n;
}

bool TerminalService::start_threads(const std::shared_ptr<TermSession>& session, PtyProcess& process,
                                    std::shared_ptr<async::ByteQueue> input, std::string& failure) {
  const std::string tag = session->id().substr(0, 8);
  try {
    std::shared_ptr<OutputReader> reader = std::move(process.reader);
    threads_.spawn("term-r-" + tag, [tag, session, reader = std::move(reader)] {
      reader_main("term-r-" + tag, session, reader);
    });
    std::shared_ptr<InputWriter> writer = std::move(process.writer);
    threads_.spawn("term-w-" + tag, [tag, input = std::move(input), writer = std::move(writer)] {
      writer_main("term-w-" + tag, input, writer);
    });
    std::shared_ptr<ExitWaiter> waiter = std::move(process.exit);
    threads_.spawn("term-x-" + tag, [tag, service = weak_from_this(), session, waiter = std::move(waiter)] {
      exit_main("term-x-" + tag, service, session, waiter);
    });
  } catch (const std::system_error& e) {
    failure = e.what();
    return false;
  }
  return true;
}

std::expected<TermSessionView, OpenError> TerminalService::open(TermKind kind, std::optional<std::string> cwd,
                                                                std::uint16_t cols, std::uint16_t rows,
                                                                std::optional<std::string> title) {
  const std::int64_t now = clock_->now_ms();
  {
    std::lock_guard opens(opens_mu_);
    while (!open_times_.empty() && now - open_times_.front() >= kOpenRateWindowMs) open_times_.pop_front();
    if (open_times_.size() >= config_.opens_per_minute) return std::unexpected(OpenError{OpenErrorKind::too_soon, {}, {}});
    if (live_count() >= config_.max_live) return std::unexpected(OpenError{OpenErrorKind::too_many, {}, {}});
    open_times_.push_back(now);
  }
  auto plan = launcher_(kind, cwd, cols, rows);
  if (!plan) return std::unexpected(OpenError{OpenErrorKind::launch, plan.error(), {}});
  auto process = pty_->spawn(*plan);
  if (!process) return std::unexpected(OpenError{OpenErrorKind::spawn, {}, process.error().text});

  std::string id = ids_.next();
  auto input = std::make_shared<async::ByteQueue>(kInputQueueBytes);
  std::string name(default_title(kind));
  if (title && !text::trim(*title).empty()) name = std::string(text::take_chars(*title, kTitleChars));
  auto session = std::make_shared<TermSession>(id, kind, plan->cwd, now, process->pid, process->resize, input,
                                               process->control, std::move(name), cols, rows, config_.ring_bytes);
  std::string failure;
  if (!start_threads(session, *process, input, failure)) {
    input->close();
    if (process->control) process->control->stop();
    if (process->pid) killer_(*process->pid, process->control);
    return std::unexpected(OpenError{OpenErrorKind::spawn, {}, failure});
  }
  TermSessionView view = session->view();
  {
    std::unique_lock table(table_mu_);
    table_.emplace(id, std::move(session));
  }
  changes_.send("term.opened");
  return view;
}

std::vector<TermSessionView> TerminalService::list() const {
  std::vector<TermSessionView> out;
  {
    std::shared_lock table(table_mu_);
    out.reserve(table_.size());
    for (const auto& [id, session] : table_) out.push_back(session->view());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TermSessionView& a, const TermSessionView& b) { return a.created_ms < b.created_ms; });
  return out;
}

std::expected<std::shared_ptr<TermSession>, TermError> TerminalService::lookup(const std::string& id) const {
  {
    std::shared_lock table(table_mu_);
    if (auto it = table_.find(id); it != table_.end()) return it->second;
  }
  std::lock_guard closed(closed_mu_);
  if (std::find(recently_closed_.begin(), recently_closed_.end(), id) != recently_closed_.end()) {
    return std::unexpected(TermError::closed);
  }
  return std::unexpected(TermError::not_found);
}

std::expected<TermSessionView, TermError> TerminalService::rename(const std::string& id, std::string_view title) {
  auto session = lookup(id);
  if (!session) return std::unexpected(session.error());
  std::string next(text::take_chars(text::trim(title), kTitleChars));
  if (!next.empty()) {
    std::lock_guard lock((*session)->title_mu_);
    (*session)->title_ = std::move(next);
  }
  changes_.send("term.renamed");
  return (*session)->view();
}

std::expected<void, TermError> TerminalService::close(const std::string& id) {
  std::shared_ptr<TermSession> session;
  {
    std::unique_lock table(table_mu_);
    if (auto node = table_.extract(id)) session = std::move(node.mapped());
  }
  if (!session) {
    auto found = lookup(id);
    if (!found && found.error() == TermError::closed) return {};
    return std::unexpected(TermError::not_found);
  }
  {
    std::lock_guard lock(session->mu_);
    session->state_ = TermState::closed;
    session->changed_at_ms_ = clock_->now_ms();
    TermEvent closed;
    closed.kind = TermEvent::Kind::closed;
    session->fan_out(closed, false);
    for (auto& v : session->viewers_) v.feed->close();
    session->viewers_.clear();
  }
  session->input_->close();
  if (session->control_) session->control_->stop();
  // Also once the program has exited: what it left on the terminal goes with the session.
  if (session->pid()) killer_(*session->pid(), session->control_);
  {
    std::lock_guard closed(closed_mu_);
    recently_closed_.push_back(id);
    while (recently_closed_.size() > kRememberClosed) recently_closed_.pop_front();
  }
  changes_.send("term.closed");
  return {};
}

std::size_t TerminalService::sweep() {
  const std::int64_t now = clock_->now_ms();
  std::vector<std::string> stale;
  {
    std::shared_lock table(table_mu_);
    for (const auto& [id, session] : table_) {
      std::lock_guard lock(session->mu_);
      const std::int64_t age = now - session->changed_at_ms_;
      if ((session->state_ == TermState::detached && age >= static_cast<std::int64_t>(config_.detached_keep_ms)) ||
          (session->state_ == TermState::exited && age >= static_cast<std::int64_t>(config_.exited_keep_ms))) {
        stale.push_back(id);
      }
    }
  }
  std::size_t closed = 0;
  for (const auto& id : stale) {
    bool present;
    {
      std::shared_lock table(table_mu_);
      present = table_.contains(id);
    }
    if (present && close(id)) ++closed;
  }
  return closed;
}

void TerminalService::close_all() {
  std::vector<std::string> ids;
  {
    std::shared_lock table(table_mu_);
    for (const auto& [id, session] : table_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)close(id);
}

std::expected<TermAttach, TermError> TerminalService::attach(const std::string& id, std::optional<std::uint64_t> since,
                                                             std::optional<Size> size) {
  auto session = lookup(id);
  if (!session) return std::unexpected(session.error());
  TermSession& s = **session;
  TermAttach out;
  out.viewer = next_viewer_.fetch_add(1);
  out.feed = std::make_shared<Feed>(kFeedEvents);
  {
    std::lock_guard lock(s.mu_);
    if (s.state_ == TermState::closed) return std::unexpected(TermError::closed);
    const std::uint64_t end = s.bytes_;
    const std::uint64_t start = s.ring_start();
    const std::uint64_t from = since.value_or(start);
    if (from > end) return std::unexpected(TermError::ahead);
    out.gap = from < start;
    out.since = from;
    out.ring_start = start;
    out.replay_start = std::max(from, start);
    out.replay = s.ring_.tail(static_cast<std::size_t>(end - out.replay_start));
    if (s.state_ == TermState::exited) {
      TermEvent exit;
      exit.kind = TermEvent::Kind::exit;
      exit.code = s.exit_code_;
      out.feed->try_send(exit);
    }
    s.viewers_.push_back({out.viewer, out.feed});
    if (size) s.apply(s.votes_.set(out.viewer, size->cols, size->rows, false));
    s.viewer_rule(clock_->now_ms());
    out.state = s.state_;
    out.exit_code = s.exit_code_;
    out.cols = s.cols_;
    out.rows = s.rows_;
  }
  out.session = *session;
  out.lease = std::make_unique<ViewerLease>(weak_from_this(), *session, out.viewer);
  return out;
}

void TerminalService::detach(const std::shared_ptr<TermSession>& session, std::uint64_t viewer) {
  std::lock_guard lock(session->mu_);
  std::erase_if(session->viewers_, [&](const TermSession::Viewer& v) { return v.id == viewer; });
  session->apply(session->votes_.remove(viewer));
  session->viewer_rule(clock_->now_ms());
}

void TerminalService::resize(const std::shared_ptr<TermSession>& session, std::uint64_t viewer, std::uint16_t cols,
                             std::uint16_t rows) {
  std::lock_guard lock(session->mu_);
  session->apply(session->votes_.set(viewer, cols, rows, true));
}

boost::asio::awaitable<bool> TerminalService::write_input(std::shared_ptr<TermSession> session, std::uint64_t viewer,
                                                          std::string bytes) {
  {
    std::lock_guard lock(session->mu_);
    if (session->state_ == TermState::exited || session->state_ == TermState::closed) co_return false;
    session->apply(session->votes_.take_lead(viewer));
  }
  co_return co_await session->input_->send(std::move(bytes));
}

TermReplay TerminalService::read_since(const TermSession& session, std::uint64_t since) const {
  TermReplay out;
  std::lock_guard lock(session.mu_);
  const std::uint64_t end = session.bytes_;
  out.since = since;
  if (since > end) {
    out.status = TermReplay::Status::ahead;
    return out;
  }
  out.ring_start = session.ring_start();
  out.replay_start = std::max(since, out.ring_start);
  out.status = since < out.ring_start ? TermReplay::Status::gap : TermReplay::Status::ok;
  out.replay = session.ring_.tail(static_cast<std::size_t>(end - out.replay_start));
  return out;
}

void TerminalService::on_exit(const std::shared_ptr<TermSession>& session, std::int32_t code) {
  {
    std::lock_guard lock(session->mu_);
    if (session->state_ == TermState::closed) return;
    session->state_ = TermState::exited;
    session->exit_code_ = code;
    session->changed_at_ms_ = clock_->now_ms();
    TermEvent exit;
    exit.kind = TermEvent::Kind::exit;
    exit.code = code;
    session->fan_out(exit, false);
    // Announced before the lock goes (the send only queues): whoever sees the session exited, and a close that
    // follows, comes after the announcement, so "term.exited" never trails the session's "term.closed".
    changes_.send("term.exited");
  }
}

}  // namespace tavrel::app::terminal
