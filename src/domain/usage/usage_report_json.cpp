#include "domain/usage/usage_report_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::UsageTotals)
TAVREL_JSON_DEFINE(tavrel::domain::UsageDay)
TAVREL_JSON_DEFINE(tavrel::domain::UsageThread)
TAVREL_JSON_DEFINE(tavrel::domain::UsageAdvice)
TAVREL_JSON_DEFINE(tavrel::domain::UsageTurn)
TAVREL_JSON_DEFINE(tavrel::domain::UsageFlag)
TAVREL_JSON_DEFINE(tavrel::domain::UsageReport)
