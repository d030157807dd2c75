#include "adapters/http_context_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_context::Open)
