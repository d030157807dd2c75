#include "adapters/api/host/usage_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_usage::UsageQuery)
