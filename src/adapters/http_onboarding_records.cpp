#include "adapters/http_onboarding_records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_onboarding::OnboardingBody)
