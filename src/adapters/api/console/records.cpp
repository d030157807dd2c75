#include "adapters/api/console/records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_api::FilesQuery)
