#pragma once
// What the client-send ledger remembers of an earlier send made under a client id.
#include <optional>
#include <string>

namespace tavrel::domain {

// All three ids stay absent while the first send of the client id has not finished.
struct ClientSend {
  std::optional<std::string> thread_id;
  std::optional<std::string> user_message_id;
  std::optional<std::string> agent_message_id;

  bool operator==(const ClientSend&) const = default;
};

}  // namespace tavrel::domain
