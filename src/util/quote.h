// Quoting of texts for messages, in the form of Go's %q verb.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

// `text` in double quotes: a backslash before '"' and '\', the escapes \a \b \f
// \n \r \t \v, \xNN for other control characters and for bytes that are not
// valid UTF-8, \uNNNN or \UNNNNNNNN for other characters that are not
// printable; printable characters, non-ASCII ones included, unchanged.
std::string Quote(std::string_view text);

// True when `c`, a Unicode code point, is printable: a letter, mark, number,
// punctuation, symbol or the ASCII blank.
bool IsPrint(char32_t c);

}  // namespace kestrin
