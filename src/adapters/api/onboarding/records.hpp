#pragma once
// The body of the onboarding route: the chosen persona and what to set up with it.
#include <string>

#include "support/core/json/record.hpp"

namespace tavrel::adapters::http_onboarding {

struct OnboardingBody {
  std::string persona;
  json::Value office;     // the office profile answers as given; null when not given
  bool samples = true;    // open the sample threads
  bool chips = true;      // set the persona's composer chips
  bool channels = true;   // set the persona's channels
  bool operator==(const OnboardingBody&) const = default;
};

}  // namespace tavrel::adapters::http_onboarding

template <>
struct tavrel::json::Describe<tavrel::adapters::http_onboarding::OnboardingBody> {
  using T = tavrel::adapters::http_onboarding::OnboardingBody;
  static constexpr std::string_view name = "OnboardingBody";
  static constexpr auto fields = std::tuple{
      json::field("persona", &T::persona),
      json::field("office", &T::office, json::with_default),
      json::field("samples", &T::samples, json::with_default),
      json::field("chips", &T::chips, json::with_default),
      json::field("channels", &T::channels, json::with_default),
  };
};
TAVREL_JSON_DECLARE(tavrel::adapters::http_onboarding::OnboardingBody)
