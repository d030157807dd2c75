#pragma once
// Text helpers. Lengths are Unicode scalar values ("characters"), never bytes, unless a name says bytes.
// Inputs are UTF-8; each maximal invalid subpart (a cut or ill-formed sequence, as far as it could still have
// begun a character; otherwise a single byte) counts as one U+FFFD, the practice the Unicode Standard recommends.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::text {

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Letter (general category L*) or decimal digit / number (N*).
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_control(char32_t c);

// Trims White_Space from both ends (or one).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number of characters.
std::size_t char_count(std::string_view s);

// The first n characters (all of s when it is shorter). Never splits a character.
std::string_view take_chars(std::string_view s, std::size_t n);

// s when it has at most n characters, else its first n characters followed by "…".
std::string cut(std::string_view s, std::size_t n);

// Full Unicode lower-casing (language-independent), as in str::to_lowercase.
std::string to_lower(std::string_view s);
// ASCII-only lower-casing.
std::string to_ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Decodes one character at byte offset i, advancing i; a maximal invalid subpart gives U+FFFD and is passed over
// whole.
char32_t next_char(std::string_view s, std::size_t& i);
// Appends the UTF-8 encoding of c.
void append_utf8(std::string& out, char32_t c);
// True when s is valid UTF-8.
bool valid_utf8(std::string_view s);
// s with each maximal invalid subpart replaced by one U+FFFD (lossy decoding).
std::string to_valid_utf8(std::string_view s);

}  // namespace tavrel::text
