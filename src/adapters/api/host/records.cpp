#include "adapters/api/host/records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::host::ListQuery)
