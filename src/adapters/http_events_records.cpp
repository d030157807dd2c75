#include "adapters/http_events_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_events::EventsQuery)
