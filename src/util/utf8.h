// UTF-8 decoding and white-space trimming with the rules of Go's unicode and
// utf8 packages, which the settings file and the quoted messages follow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::utf8 {

// The replacement character, given for a byte that starts no valid sequence.
inline constexpr char32_t RuneError = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t width;  // bytes taken; 1 with RuneError for an invalid byte
};

// The first character of `text` (non-empty). Overlong forms, surrogates and
// values past U+10FFFF are invalid and give RuneError with width 1.
Rune DecodeRune(std::string_view text);

// The last character of `text` (non-empty), by the same rules.
Rune DecodeLastRune(std::string_view text);

// Appends `c`, a code point up to U+10FFFF, in UTF-8.
void AppendRune(std::string& out, char32_t c);

// The number of characters in `text`, each invalid byte counting as one.
std::size_t RuneCount(std::string_view text);

// White space in Unicode's sense: \t \n \v \f \r, blank, U+0085, U+00A0 and
// the other White_Space characters.
bool IsSpace(char32_t c);

// A blank or a tab, the white space within a line of ASCII text.
inline bool IsBlank(char32_t c) { return c == ' ' || c == '\t'; }

// `text` without the characters at either end for which `drop` is true;
// an invalid byte is taken as RuneError.
std::string_view TrimFunc(std::string_view text, bool (*drop)(char32_t));

// `text` without white space (IsSpace) at its start, its end, or both.
std::string_view TrimLeftSpace(std::string_view text);
std::string_view TrimRightSpace(std::string_view text);
std::string_view TrimSpace(std::string_view text);

}  // namespace kestrin::utf8
