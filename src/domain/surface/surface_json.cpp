#include "domain/surface/surface_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::Target)
TAVREL_JSON_DEFINE(tavrel::domain::BrowserAsk)
TAVREL_JSON_DEFINE(tavrel::domain::BrowserCommand)
TAVREL_JSON_DEFINE(tavrel::domain::BrowserAct)
TAVREL_JSON_DEFINE(tavrel::domain::Surface)
TAVREL_JSON_DEFINE(tavrel::domain::SurfaceQuery)
