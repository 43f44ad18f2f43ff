#include "sender/json.h"

#include <charconv>

#include "util/hex.h"
#include "util/utf8.h"

namespace kestrin::sender {

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '&':
        case '<':
        case '>':
          out.append("\\u00");
          AppendHex(out, c, 2);
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            AppendHex(out, c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const utf8::Rune rune = utf8::DecodeRune(text.substr(i));
    const std::size_t length = rune.width;
    if (rune.value == utf8::RuneError && length == 1) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (rune.value == 0x2028 || rune.value == 0x2029) {
      out.append(rune.value == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out.push_back('"');
}

void AppendJsonInt(std::string& out, std::int64_t number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

}  // namespace kestrin::sender
