#include "adapters/api/onboarding/marks_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_marks::WsQuery)
