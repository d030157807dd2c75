#include "adapters/api/fleet/admin_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet_admin::EnrollReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet_admin::GrantReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet_admin::LabelReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet_admin::DrainReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet_admin::DesiredReq)
