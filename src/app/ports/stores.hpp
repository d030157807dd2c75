#pragma once
// The five store handles of one database backend, chosen at assembly.
#include <memory>

#include "app/ports/attachment_store.hpp"
#include "app/ports/message_store.hpp"
#include "app/ports/prefs_store.hpp"
#include "app/ports/queue_store.hpp"
#include "app/ports/thread_store.hpp"

namespace tavrel::app {

struct Stores {
  std::shared_ptr<ThreadStore> threads;
  std::shared_ptr<MessageStore> messages;
  std::shared_ptr<AttachmentStore> attachments;
  std::shared_ptr<PrefsStore> prefs;
  std::shared_ptr<QueueStore> queue;
};

}  // namespace tavrel::app
