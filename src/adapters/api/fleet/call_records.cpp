#include "adapters/api/fleet/call_records.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::fleet::Want)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::call::Call)
