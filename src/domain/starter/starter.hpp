#pragma once
// The onboarding catalog: the office questions, the sample threads shared by everyone and the personas (lines
// of work), each with its channels, composer chips, browse order and sample threads. The hub carries a
// built-in catalog (assets/starter.json); a starter.json in the data folder replaces it whole.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/json/json.hpp"

namespace tavrel::domain {

struct OfficeField {
  std::string key;    // the member name of the answer ("company", "phone" …)
  std::string label;  // the question as shown, also the line label of the office profile
  std::string hint;   // an example answer
  bool operator==(const OfficeField&) const = default;
};

struct SampleTurn {
  std::string who;  // "user" or "agent" in the built-in catalog
  std::string text;
  bool operator==(const SampleTurn&) const = default;
};

struct Sample {
  std::string title;
  std::optional<std::string> channel;
  std::vector<SampleTurn> turns;  // oldest first
  bool operator==(const Sample&) const = default;
};

struct Persona {
  std::string id;  // what the client sends back; compared exactly
  std::string emoji;
  std::string label;
  std::string summary;
  std::string note_hint;
  std::vector<std::string> channels;
  std::vector<std::string> browse;  // browse category keys, in this persona's order
  std::vector<json::Value> chips;   // composer chips, handed on unchanged
  std::vector<Sample> samples;
  bool operator==(const Persona&) const = default;
};

struct Starter {
  std::vector<OfficeField> office_fields;
  std::vector<Sample> common_samples;
  std::vector<Persona> personas;  // never empty once read through validate
  bool operator==(const Starter&) const = default;

  // The built-in catalog. Its text always validates; a build where it does not stops the program.
  static Starter builtin();
  // The first persona with exactly this id, else the last one. The catalog must hold a persona.
  const Persona& persona(std::string_view id) const;
  // Copies of the common samples, then of the samples of persona(id).
  std::vector<Sample> samples_for(std::string_view id) const;
};

namespace starter {

// The text that an empty persona list gives.
inline constexpr std::string_view kNoPersonas = "업종(personas)이 비어 있다";

// The catalog a text holds, or the error: the reader's message with its line and column, or kNoPersonas.
std::expected<Starter, std::string> validate(std::string_view text);

// The bytes of assets/starter.json and assets/browse.json, compiled into the program.
std::string_view builtin_text();
std::string_view builtin_browse_text();

}  // namespace starter
}  // namespace tavrel::domain
