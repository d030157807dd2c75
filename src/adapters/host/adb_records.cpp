#include "adapters/host/adb_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_adb::AdbDoor)
