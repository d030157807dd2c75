#include "adapters/api/fleet/claim_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::claim::ClaimReq)
TAVREL_JSON_DEFINE(tavrel::adapters::claim::Cordon)
TAVREL_JSON_DEFINE(tavrel::adapters::claim::AuditQuery)
