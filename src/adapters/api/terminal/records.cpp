#include "adapters/api/terminal/records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_terminal::OpenBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_terminal::RenameBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_terminal::EventsQuery)
TAVREL_JSON_DEFINE(tavrel::adapters::http_terminal::WsQuery)
