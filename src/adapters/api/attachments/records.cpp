#include "adapters/api/attachments/records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_attachments::ClaimBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_attachments::TokenQuery)
