#pragma once
// The sends this hub is making right now under a client id, and how each ended: a retry that meets one waits for
// its end and answers as it ended.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/client_send.hpp"
#include "support/async/channel.hpp"

namespace tavrel::app {

class SendsInFlight {
 public:
  // One send under way; its end is told once, to every retry that waits for it.
  class Send {
   public:
    // Waits for the end (cut short, as any wait, by the waiter's own cancellation): the ids of what the send
    // stored or queued, none when it stored nothing.
    boost::asio::awaitable<std::optional<domain::ClientSend>> ended();

   private:
    friend class SendsInFlight;
    void end(std::optional<domain::ClientSend> sent);

    std::mutex mu_;
    std::optional<domain::ClientSend> sent_;  // under mu_
    async::Channel<bool> done_{1};            // closed at the end
  };

  // The send under way with the id; none when there was none, and the caller now makes it until its `finish`.
  std::shared_ptr<Send> join(const std::string& id);
  // The caller's send under the id has ended as `sent` says (none: nothing stored); its waiters are told.
  void finish(const std::string& id, std::optional<domain::ClientSend> sent);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Send>> sends_;
};

}  // namespace tavrel::app
