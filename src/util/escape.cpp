/*
 * Writes text one byte or one decoded UTF-8 character at a time. Printable ASCII other than
 * backslash is copied straight, and everything else goes through utf8::DecodeRune to pick its
 * escape, with hex digits from AppendHex.
 */
#include "util/escape.h"

#include "util/hex.h"
#include "util/utf8.h"

namespace kestrin {

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    // Printable ASCII needs no decoding; backslash is left to the slow path so that it gets
    // doubled.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    const utf8::Rune r = utf8::DecodeRune(text);
    const char32_t c = r.value;
    // A RuneError one byte wide is taken as a byte that is not valid UTF-8, and the raw byte is
    // escaped rather than the rune. A real U+FFFD decodes three bytes wide and is copied.
    if (c == utf8::RuneError && r.width == 1) {
      out.append("\\x");
      AppendHex(out, byte, 2);
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      AppendHex(out, c, 2);
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out.append("\\u");
      AppendHex(out, c, 4);
    } else {
      // Copies the character's original bytes unchanged.
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

}  // namespace kestrin
