#pragma once
// The hub's stop as one sequence of steps, in order, each with its bound: the drain of the running answers, the
// terminals, the chat event streams' end, the HTTP server's stop, the host's keepers and the relay's removals. The
// bounds add up to the stop's total; a later step is added in its place here, and its bound counts in that total.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/task.hpp"

namespace tavrel::adapters::http {
class HttpServer;
}

namespace tavrel::assemble {
struct App;
}

namespace tavrel::bootstrap {

// How long the chat event streams are given to write the stop's last events (the notices and ends of the answers
// the drain cut, the threads' updates) and end, before the server's stop ends those a slow reader still holds.
inline constexpr std::chrono::milliseconds kStreamEndLimit{2000};
// How long the stopped HTTP server is given to finish its requests in flight (event streams left end at once).
inline constexpr std::chrono::milliseconds kServerStopLimit{3000};

// The time source of a stop: steady_clock::now unless a test hands in its own.
using StopNow = std::function<std::chrono::steady_clock::time_point()>;

// Steps run one after another, each handed its bound. A step keeps to its bound itself (it is never cut: what it
// is in the middle of, the cut answers' writes among them, is what the stop is for); one that runs past it is
// noted, and a sequence that ran past its total says which steps did.
class StopSequence {
 public:
  using Run = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds bound)>;
  // How long one step took against its bound. A step bound by nothing (0) is one that does not wait.
  struct Took {
    std::string name;
    std::chrono::milliseconds bound{0};
    std::chrono::milliseconds took{0};
    bool overran() const { return took > bound; }
  };
  struct Report {
    std::vector<Took> steps;
    std::chrono::milliseconds took{0};
    std::chrono::milliseconds total{0};
    bool overran() const { return took > total; }
  };

  // The next step, after those added so far.
  void then(std::string name, std::chrono::milliseconds bound, Run run);
  // The steps' bounds added up.
  std::chrono::milliseconds total() const;
  // Runs the steps in order (a WARN when the whole ran past the total).
  boost::asio::awaitable<Report> run(const StopNow& now) const;

 private:
  struct Step {
    std::string name;
    std::chrono::milliseconds bound{0};
    Run run;
  };
  std::vector<Step> steps_;
};

// The HTTP server as the stop sees it.
class StopServer {
 public:
  virtual ~StopServer() = default;
  virtual std::size_t open_event_streams() const = 0;
  // Stops accepting, ends the event streams, lets the requests in flight finish within `limit`.
  virtual boost::asio::awaitable<void> stop(std::chrono::milliseconds limit) = 0;
  // The server's task has finished and no connection is left open.
  virtual bool ended() const = 0;
};

// The hub's server and the task that runs it.
std::shared_ptr<StopServer> stop_server_of(std::shared_ptr<adapters::http::HttpServer> server, async::Task server_task);

// What the stop works on, as far as the start has built it. Without `drain` nothing was assembled and the drain's
// step is all there is; without `server` the streams and the server are not there to stop. Any other part that is
// missing is a step that does nothing.
struct StopParts {
  // The drain of the running answers within the grace: how many it cut.
  std::function<boost::asio::awaitable<std::size_t>(std::uint64_t grace_ms)> drain;
  // Terminal viewers told that the hub goes away, every terminal session closed.
  std::function<void()> end_terminals;
  // The chat event bus lets its streams run dry and end.
  std::function<void()> close_streams;
  // The roll of those streams: how many are still open once all ended or `limit` passed.
  std::function<boost::asio::awaitable<std::size_t>(std::chrono::milliseconds limit)> streams_ended_within;
  std::shared_ptr<StopServer> server;
  // The phone note's keeper scripts and the processor sampler ended.
  std::function<void()> stop_host;
  // The large-upload relay's removals still running aborted, and their ends awaited.
  std::function<boost::asio::awaitable<void>()> stop_relay;
};

// The parts of the assembled services (none before they are) and the server (none before it serves).
StopParts stop_parts(const assemble::App* services, std::shared_ptr<StopServer> server);

// The bounds of the steps after the drain (the drain's is the grace); tests hand in short ones.
struct StopBounds {
  std::chrono::milliseconds stream_end = kStreamEndLimit;
  std::chrono::milliseconds server_stop = kServerStopLimit;
};

// The hub's stop sequence over `parts`.
StopSequence hub_stop_sequence(StopParts parts, std::uint64_t grace_ms, StopBounds bounds = {}, StopNow now = {});

// Runs the hub's stop: drain the running answers, end the terminals, let the event streams end, stop the server
// within its bound, stop the host's keepers and the relay's removals.
boost::asio::awaitable<StopSequence::Report> stop_hub(StopParts parts, std::uint64_t grace_ms, StopBounds bounds = {},
                                                       StopNow now = {});

}  // namespace tavrel::bootstrap
