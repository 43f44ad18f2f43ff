// Text from outside, made safe to write into a line of a log.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

// `text` with every character that could end the line it is written on, start
// a line of its own or drive a terminal written as a visible escape: \n, \r
// and \t by their letters, the other control characters of ASCII and DEL as
// \xNN (lower-case hex), the C1 controls and U+2028 and U+2029 (line and
// paragraph separators) as \uNNNN, and each byte that is not part of valid
// UTF-8 as \xNN. A backslash becomes \\, so that an escape in the text cannot
// pass for one of these. Everything else, non-ASCII text included, is
// unchanged: an ordinary text comes out exactly as it went in.
std::string EscapeControls(std::string_view text);

}  // namespace kestrin
