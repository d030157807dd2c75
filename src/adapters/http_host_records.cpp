#include "adapters/http_host_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_host::ListQuery)
