#include "adapters/api/host/screen_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_screen::TypeBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_screen::KeyBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_screen::ClickBody)
TAVREL_JSON_DEFINE(tavrel::adapters::http_screen::ScreenQuery)
