/*
 * Quotes text as Go's %q does. Each UTF-8 rune is decoded in turn and is copied, backslash-escaped
 * or written in hex. IsPrint decides which runes stay as they are: it answers Latin-1 directly and
 * searches a sorted table of unprintable ranges above that.
 */
#include "util/quote.h"

#include <algorithm>

#include "util/hex.h"
#include "util/quote_tables.h"
#include "util/utf8.h"

namespace kestrin {

bool IsPrint(char32_t c) {
  if (c <= 0xFF) {
    // Latin-1 answered directly: most texts never leave it.
    if (c >= 0x20 && c <= 0x7E) return true;
    // Within Latin-1, 0x7F to 0xA0 and the soft hyphen 0xAD are not printable.
    return c >= 0xA1 && c != 0xAD;
  }
  if (c > 0x10FFFF) return false;
  const auto* end = std::end(quote_tables::NotPrintable);
  // The last range that starts at or before c is the only one that can hold c. The search needs
  // the table sorted by first.
  const auto* range = std::upper_bound(
      std::begin(quote_tables::NotPrintable), end, c,
      [](char32_t value, const quote_tables::Range& r) { return value < r.first; });
  if (range == std::begin(quote_tables::NotPrintable)) return true;
  --range;
  return c > range->last;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const utf8::Rune r = utf8::DecodeRune(text);
    const std::string_view bytes = text.substr(0, r.width);
    text.remove_prefix(r.width);
    const char32_t c = r.value;
    // RuneError with width 1 marks a byte that is not UTF-8, which is escaped on its own. A real
    // U+FFFD decodes with width 3 and is copied unchanged.
    if (c == utf8::RuneError && r.width == 1) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(bytes);
    } else {
      switch (c) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out.append("\\x");
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out.append("\\u");
            AppendHex(out, c, 4);
          } else {
            out.append("\\U");
            AppendHex(out, c, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrin
