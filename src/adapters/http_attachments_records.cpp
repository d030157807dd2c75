#include "adapters/http_attachments_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_attachments::ClaimBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_attachments::TokenQuery)
