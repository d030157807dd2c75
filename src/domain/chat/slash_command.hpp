#pragma once
// Whether a prompt is a slash command of the engine ("/compact", "/review-pr", "/mcp:tool").
#include <string_view>

namespace tavrel::domain {

// True when the text starts with "/" and a word (up to white space or the end) that begins with an
// ASCII letter and holds only ASCII letters, digits, "-" and ":". No leading white space is skipped.
bool is_slash_command(std::string_view text);

}  // namespace tavrel::domain
