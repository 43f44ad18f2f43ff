// AppendJsonString over arbitrary bytes: the result is one JSON string, valid
// UTF-8, with no raw control byte, no raw & < > and no unescaped quote, and it
// reads back as the input with each invalid byte turned into U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sender/json.h"
#include "util/utf8.h"

namespace {

using kestrin::utf8::DecodeRune;
using kestrin::utf8::RuneError;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The content of a JSON string literal, decoded the way a strict reader
// would; the checks fail on anything such a reader would refuse.
std::string decodeJson(std::string_view s) {
  FUZZ_CHECK(s.size() >= 2 && s.front() == '"' && s.back() == '"');
  s = s.substr(1, s.size() - 2);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    FUZZ_CHECK(c >= 0x20);
    FUZZ_CHECK(c != '"' && c != '<' && c != '>' && c != '&');
    if (c != '\\') {
      const auto rune = DecodeRune(s.substr(i));
      FUZZ_CHECK(!(rune.value == RuneError && rune.width == 1));  // valid UTF-8
      FUZZ_CHECK(rune.value != 0x2028 && rune.value != 0x2029);
      out.append(s.substr(i, rune.width));
      i += rune.width;
      continue;
    }
    FUZZ_CHECK(i + 1 < s.size());
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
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
      case 'u': {
        FUZZ_CHECK(i + 4 <= s.size());
        char32_t cp = 0;
        for (int k = 0; k < 4; ++k) {
          const int d = hexDigit(s[i + k]);
          FUZZ_CHECK(d >= 0);
          cp = cp << 4 | static_cast<char32_t>(d);
        }
        i += 4;
        FUZZ_CHECK(cp < 0xD800 || cp > 0xDFFF);  // never half a surrogate pair
        kestrin::utf8::AppendRune(out, cp);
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
  std::string json = "x";  // appending must leave what is there alone
  kestrin::sender::AppendJsonString(json, text);
  FUZZ_CHECK(json[0] == 'x');
  const std::string decoded = decodeJson(std::string_view(json).substr(1));

  std::string expected;
  for (std::string_view rest = text; !rest.empty();) {
    const auto rune = DecodeRune(rest);
    if (rune.value == RuneError && rune.width == 1) {
      expected.append("\xEF\xBF\xBD");
    } else {
      expected.append(rest.substr(0, rune.width));
    }
    rest.remove_prefix(rune.width);
  }
  FUZZ_CHECK(decoded == expected);
  return 0;
}
