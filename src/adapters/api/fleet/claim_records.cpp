#include "adapters/api/fleet/claim_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::claim::ClaimReq)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::claim::Cordon)
TAVREL_JSON_DEFINE(tavrel::adapters::http_fleet::claim::AuditQuery)
