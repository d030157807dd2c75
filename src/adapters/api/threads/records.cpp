#include "adapters/api/threads/records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_threads::SendBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_threads::RenameBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_threads::ListQuery)
TAVREL_JSON_DEFINE(tavrel::adapters::http_threads::MessagesQuery)
TAVREL_JSON_DEFINE(tavrel::adapters::http_threads::SearchQuery)
