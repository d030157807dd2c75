#include "domain/chat/queue_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::Queued)
