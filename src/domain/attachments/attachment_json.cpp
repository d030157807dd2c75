#include "domain/attachments/attachment_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::Attachment)
