#pragma once
// The committed signature and token vectors (tests/fixtures/tokens/vectors.json, made by make_vectors.mjs with
// an independent ML-DSA implementation): read once per test binary.
#include <string>

#include "support/core/crypto.hpp"
#include "support/core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::testing {

inline const json::Value& token_vectors() {
  static const json::Value vectors = [] {
    auto parsed = json::parse(read_file(std::string(TAVREL_TEST_FIXTURES) + "/tokens/vectors.json"));
    return parsed ? *parsed : json::Value();
  }();
  return vectors;
}

// A named token of the vectors ("console", "device_legacy" ...).
inline std::string vector_token(const std::string& name) {
  const auto* t = token_vectors().get("tokens").find(name);
  return t ? t->as_string() : std::string();
}

// Decoded bytes of a base64url field.
inline std::string vector_bytes(const json::Value& v, std::string_view key) {
  return crypto::base64url_decode(v.get(key).as_string()).value_or("");
}

}  // namespace tavrel::testing
