#include "adapters/calendar/kg_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::kg::Decision)
TAVREL_JSON_DEFINE(tavrel::adapters::kg::InboxQuery)
