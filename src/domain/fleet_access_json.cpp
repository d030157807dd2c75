#include "domain/fleet_access_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::fleet_access::Verb)
