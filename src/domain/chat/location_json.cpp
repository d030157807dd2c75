#include "domain/chat/location_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::Location)
