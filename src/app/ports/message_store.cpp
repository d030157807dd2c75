#include "app/ports/message_store.hpp"

namespace tavrel::app {

std::string_view stream_end_text(StreamEnd end) {
  switch (end) {
    case StreamEnd::failed: return "failed";
    case StreamEnd::stopped: return "stopped";
    case StreamEnd::cut: return "cut";
    case StreamEnd::done: break;
  }
  return "done";
}

}  // namespace tavrel::app
