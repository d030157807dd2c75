#include "domain/fleet/access_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::fleet_access::Verb)
TAVREL_JSON_DEFINE(tavrel::domain::fleet_access::Privilege)
TAVREL_JSON_DEFINE(tavrel::domain::fleet_access::Grant)

namespace tavrel::domain::fleet_access {

json::Value grant_view(const Grant& grant) {
  return json::Value::object({{"created_ms", static_cast<long long>(grant.created_ms)},
                              {"nodes", json::to_value(grant.nodes)},
                              {"privilege", privilege_word(grant.privilege)},
                              {"subject", grant.subject}});
}

}  // namespace tavrel::domain::fleet_access
