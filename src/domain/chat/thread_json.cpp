#include "domain/chat/thread_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::ThreadState)
TAVREL_JSON_DEFINE(tavrel::domain::Thread)
