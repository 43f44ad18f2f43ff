// Quote: the result is valid UTF-8 with no raw control byte and unquotes, the
// way Go's strconv.Unquote does, back to the input.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace {

using kestrin::utf8::DecodeRune;
using kestrin::utf8::RuneError;

// Reads exactly `digits` hex digits starting at `i` and leaves `i` past them, so "1f" gives 0x1F;
// an upper-case digit or too few digits fails the check.
char32_t readHex(std::string_view s, std::size_t& i, int digits) {
  FUZZ_CHECK(i + static_cast<std::size_t>(digits) <= s.size());
  char32_t value = 0;
  for (int k = 0; k < digits; ++k) {
    const char c = s[i++];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    FUZZ_CHECK(d >= 0);  // Quote writes lower-case digits
    value = value << 4 | static_cast<char32_t>(d);
  }
  return value;
}

// Strips the surrounding quotes and decodes each escape in turn; a raw quote inside, a backslash
// at the end or an unknown escape fails the check.
std::string unquote(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  std::size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (c != '\\') {
      FUZZ_CHECK(c != '"');
      const auto rune = DecodeRune(q.substr(i));
      // A plain rune is copied byte for byte at its decoded width.
      out.append(q.substr(i, rune.width));
      i += rune.width;
      continue;
    }
    FUZZ_CHECK(i + 1 < q.size());
    const char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
      case '"':
        out.push_back(e);
        break;
      // A \x escape gives one raw byte, which is how bytes that are not valid UTF-8 come back
      // unchanged.
      case 'x':
        out.push_back(static_cast<char>(readHex(q, i, 2)));
        break;
      case 'u': {
        const char32_t c16 = readHex(q, i, 4);
        FUZZ_CHECK(c16 < 0xD800 || c16 > 0xDFFF);
        kestrin::utf8::AppendRune(out, c16);
        break;
      }
      // A \U escape must also stay at or below U+10FFFF.
      case 'U': {
        const char32_t c32 = readHex(q, i, 8);
        FUZZ_CHECK(c32 <= 0x10FFFF && (c32 < 0xD800 || c32 > 0xDFFF));
        kestrin::utf8::AppendRune(out, c32);
        break;
      }
      default:
        FUZZ_CHECK(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string quoted = kestrin::Quote(text);
  // Each rune of the quoted text must be valid UTF-8, not a C0 or C1 control and not DEL; a rune
  // of more than one byte must also be printable by IsPrint.
  for (std::string_view rest = quoted; !rest.empty();) {
    const auto rune = DecodeRune(rest);
    FUZZ_CHECK(!(rune.value == RuneError && rune.width == 1));
    FUZZ_CHECK(rune.value >= 0x20 && rune.value != 0x7F &&
               !(rune.value >= 0x80 && rune.value < 0xA0));
    if (rune.width > 1) FUZZ_CHECK(kestrin::IsPrint(rune.value));
    rest.remove_prefix(rune.width);
  }
  // Decoding the quoted form must give back exactly the original bytes.
  FUZZ_CHECK(unquote(quoted) == text);
  return 0;
}
