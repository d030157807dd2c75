#include "domain/fleet/access_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::fleet_access::Verb)
TAVREL_JSON_DEFINE(tavrel::domain::fleet_access::Privilege)
TAVREL_JSON_DEFINE(tavrel::domain::fleet_access::Grant)
