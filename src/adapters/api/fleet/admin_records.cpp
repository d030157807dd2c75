#include "adapters/api/fleet/admin_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::admin::EnrollReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::admin::GrantReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::admin::LabelReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::admin::DrainReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::admin::DesiredReq)
