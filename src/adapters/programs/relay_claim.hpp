#pragma once
// Taking over an object a client put into the relay's bucket under an upload key: the object becomes one
// attachment of a thread through the chat service, at most once per key, and leaves the bucket once stored.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/programs/s3_relay.hpp"
#include "support/core/result.hpp"

namespace tavrel::app {
class ChatService;
}

namespace tavrel::adapters::s3_relay {

struct UploadClaim {
  std::string thread_id;
  std::string key;           // an upload key (upload_key_ok)
  std::string name;          // the attachment's file name
  std::string content_type;  // as declared; empty when not given
};

// Claims the key's object into the thread, within limit_bytes, and gives the answer text
// {"attachments":[record]}. Claims of a key take turns (see Claims); one that comes while the object of a stored
// claim may still be in the bucket gives that claim's answer again instead of storing the object a second time.
// Errors: internal (the incoming file or the store failed; the object stays for another claim), upstream (the
// download failed), too_large (the upload limit's text; the object is removed).
boost::asio::awaitable<Result<std::string>> claim_upload(const Relay& relay, app::ChatService& chat, UploadClaim claim,
                                                         std::uint64_t limit_bytes);

}  // namespace tavrel::adapters::s3_relay
