#pragma once
// Taking over an object a client put into the relay's bucket under an upload key: the object becomes one
// attachment of a thread through the chat service, at most once per key, and leaves the bucket once stored.
#include <cstdint>
#include <string>
#include <string_view>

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

// The refusal of a claim of a key whose object this hub already took, when the attachment it became is gone.
inline constexpr std::string_view kTakenAndGoneText = "이 파일은 이미 받아 갔고 그 첨부는 지워졌어요. 다시 올려 주세요";

// Claims the key's object into the thread, within limit_bytes, and gives the answer text
// {"attachments":[record]}. Claims of a key take turns (see Claims); one that comes while the object of a stored
// claim may still be in the bucket gives that claim's answer again instead of storing the object a second time;
// one that comes after the object has left the bucket answers the attachment it became (the attachment record
// names its key, so this holds across restarts; a key whose record is there while its object may still be in the
// bucket starts the object's removal again).
// Errors: internal (the incoming file or the store failed; the object stays for another claim), upstream (the
// download failed), too_large (the upload limit's text; the object is removed), conflict (kTakenAndGoneText: the
// key's object was taken and its attachment is gone).
boost::asio::awaitable<Result<std::string>> claim_upload(const Relay& relay, app::ChatService& chat, UploadClaim claim,
                                                         std::uint64_t limit_bytes);

}  // namespace tavrel::adapters::s3_relay
