#include "adapters/api/onboarding/records.hpp"

TAVREL_JSON_DEFINE(tavrel::adapters::http_onboarding::OnboardingBody)
