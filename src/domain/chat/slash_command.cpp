#include "domain/chat/slash_command.hpp"

#include "domain/text/scan.hpp"

namespace tavrel::domain {

bool is_slash_command(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  auto word = scan::first_word(text.substr(1)).first;
  if (word.empty()) return false;
  char first = word[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : word)
    if (!scan::is_ascii_alnum(c) && c != '-' && c != ':') return false;
  return true;
}

}  // namespace tavrel::domain
