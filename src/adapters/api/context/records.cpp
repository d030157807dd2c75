#include "adapters/api/context/records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_context::Open)
