#pragma once
// One send between its caller and the hub. Until the send begins its first write the caller may call it off (it
// went away): nothing is stored then. From that write on the send is the hub's to finish, whether the caller stays
// or not: the write is one transaction, and once it has committed the turn it opened starts and runs to its end.
//
// Locking: the two flags sit behind a std::mutex held for a statement or two; the client id and what the ledger was
// told belong to the send's own coroutine and are not locked.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "domain/chat/client_send.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

class SendCommit {
 public:
  // A send of the hub's own (a queued item it sends): nobody can call it off.
  SendCommit() = default;
  // A caller's send: a debug line tells whether it began or was called off, naming `caller_id`, the client's own
  // id of the send as its caller gave it (when it gave one).
  explicit SendCommit(std::optional<std::string> caller_id) : of_caller_(true), caller_id_(std::move(caller_id)) {}

  // Right before the send's first write: false when its caller called it off (nothing may be stored then). From a
  // true answer on, call_off does nothing. Any number of times.
  bool begin();
  // The caller went away: true when the send had not begun to write and is called off now; `stop` (which stops the
  // send where it waits) runs then, before the send can begin.
  bool call_off(const std::function<void()>& stop);
  // Whether call_off called the send off.
  bool called_off() const;

  // The client id whose claimed ledger entry the send's first write fills with what it stores; none: no entry.
  std::optional<std::string> client_id;
  // What that write stored in the entry along with the messages; none while it has not.
  std::optional<domain::ClientSend> noted;

 private:
  const bool of_caller_ = false;
  const std::optional<std::string> caller_id_;
  mutable std::mutex mu_;
  bool begun_ = false;       // under mu_
  bool called_off_ = false;  // under mu_
};

// The error of a send whose caller called it off before it stored anything.
Error send_called_off();

}  // namespace tavrel::app
