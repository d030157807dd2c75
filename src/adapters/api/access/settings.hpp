#pragma once
// What the access checks hold for the life of the hub: the per-process secret of the internal HQ-ops header and
// the marks of replaced hub tokens with the refusal counts. The assembly builds one and every check reaches it
// through ApiState::access.
#include <memory>
#include <string>

#include "adapters/http/guard/token_guard.hpp"

namespace tavrel::adapters::http_api {

// 32 random bytes as 64 lower-case hex digits: a fresh HQ-ops secret.
std::string new_hq_ops_secret();

struct AccessSettings {
  // The value of the internal header x-tavrel-hq-ops, kept while the hub runs. Only the access guard ever
  // writes the header.
  std::string hq_ops_secret = new_hq_ops_secret();
  // Replaced hub tokens and the refusal counts; none retired unless loaded from the data folder.
  std::shared_ptr<token_guard::TokenMarks> marks = std::make_shared<token_guard::TokenMarks>();
};

}  // namespace tavrel::adapters::http_api
