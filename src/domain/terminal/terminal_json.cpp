#include "domain/terminal/terminal_json.hpp"

TAVREL_JSON_DEFINE(tavrel::domain::TermKind)
TAVREL_JSON_DEFINE(tavrel::domain::TermState)
TAVREL_JSON_DEFINE(tavrel::domain::TermSessionView)
TAVREL_JSON_DEFINE(std::vector<tavrel::domain::TermSessionView>)
