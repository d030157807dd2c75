#include "domain/chat/message_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::Author)
TAVREL_JSON_DEFINE(tavrel::domain::Delivery)
TAVREL_JSON_DEFINE(tavrel::domain::Usage)
TAVREL_JSON_DEFINE(tavrel::domain::Turn)
TAVREL_JSON_DEFINE(tavrel::domain::Message)
