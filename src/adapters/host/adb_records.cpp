#include "adapters/host/adb_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::host::AdbDoor)
