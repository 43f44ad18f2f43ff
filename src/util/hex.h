// Hexadecimal digits: reading them (either case), encoding bytes as a text
// of digit pairs and decoding it, and writing numbers with them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin {

// The value of the hexadecimal digit `c`, either case, or -1 for any other
// character.
int HexValue(char c);

// Appends the low `digits` hexadecimal digits of `value`, most significant
// first, zero-filled: lower-case letters, or upper-case with `upper`.
void AppendHex(std::string& out, std::uint32_t value, int digits, bool upper = false);

// The bytes of `bytes` as lower-case digit pairs, two digits a byte: the
// text DecodeHex reads back.
std::string EncodeHex(std::string_view bytes);

// Decodes `hex`. Fails with "hex: invalid byte: U+0067 'g'" for the first
// character, from the left, that is not a digit, or with "hex: odd length hex
// string" when every character is a digit but one is left over.
std::expected<std::string, Error> DecodeHex(std::string_view hex);

// A byte taken as a code point, in the form "U+0041 'A'": "U+", four
// upper-case hex digits and, when the character is printable, a blank and
// the character in UTF-8 between single quotes.
std::string CodePointText(unsigned char byte);

}  // namespace kestrin
