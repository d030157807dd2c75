#include "domain/search/find_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::SearchHit)
