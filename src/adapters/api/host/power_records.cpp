#include "adapters/api/host/power_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_power::PowerReq)
