#include "domain/marks/display_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::Display)
TAVREL_JSON_DEFINE(tavrel::domain::DisplayUpdate)
