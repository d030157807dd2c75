#include "adapters/api/onboarding/marks_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_marks::Workspace)
TAVREL_JSON_DEFINE(std::vector<tavrel::adapters::http_marks::Workspace>)
TAVREL_JSON_DEFINE(tavrel::adapters::http_marks::WsQuery)
