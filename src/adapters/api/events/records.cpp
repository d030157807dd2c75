#include "adapters/api/events/records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_events::EventsQuery)
