// Hexadecimal decoding: each pair of digits (either case) gives one byte.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin {

// Decodes `hex`. Fails with "hex: invalid byte: U+0067 'g'" for the first
// character, from the left, that is not a digit, or with "hex: odd length hex
// string" when every character is a digit but one is left over.
std::expected<std::string, Error> DecodeHex(std::string_view hex);

// A byte taken as a code point, in the form "U+0041 'A'": "U+", four
// upper-case hex digits and, when the character is printable, a blank and
// the character in UTF-8 between single quotes.
std::string CodePointText(unsigned char byte);

}  // namespace kestrin
