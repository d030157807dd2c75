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

#include "domain/chat/client_send.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {

class SendCommit {
 public:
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
  mutable std::mutex mu_;
  bool begun_ = false;       // under mu_
  bool called_off_ = false;  // under mu_
};

// The error of a send whose caller called it off before it stored anything.
Error send_called_off();

}  // namespace tavrel::app
