#include "adapters/http_api_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_api::FilesQuery)
