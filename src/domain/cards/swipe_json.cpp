#include "domain/cards/swipe_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::Swipe)
