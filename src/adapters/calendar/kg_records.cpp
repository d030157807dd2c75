#include "adapters/calendar/kg_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_kg::Decision)
TAVREL_JSON_DEFINE(tavrel::adapters::http_kg::InboxQuery)
