/*
 * Parses signed 64-bit integers written as Go integer literals. ParseInt strips one sign, and
 * parseUnsigned reads the base prefix and the digits into an unsigned magnitude, checking for
 * overflow. Only when underscores appeared does underscoresOk recheck their placement over the
 * whole text. ParseInt then checks the magnitude against the range its sign allows.
 */
#include "util/parse_int.h"

#include <limits>

namespace kestrin {
namespace {

// Setting bit 0x20 maps 'A'-'Z' onto 'a'-'z' and leaves the digits unchanged.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must sit between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const std::string_view whole = s;
  unsigned base = 10;
  // A bare leading zero also selects octal, so "010" is 8 and "08" fails at the digit check. "0x"
  // alone is too short to count as a prefix and fails on its 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Rejects before n * base + digit could wrap. In base 10 with digit 6, n = 1844674407370955161
    // exceeds (2^64-1-6)/10 = 1844674407370955160.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    n = n * base + digit;
  }
  if (underscores && !underscoresOk(whole)) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::int64_t> ParseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto magnitude = parseUnsigned(text);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (negative) {
    if (*magnitude > limit) return std::nullopt;
    // A magnitude of 2^63 wraps to itself as an unsigned value and converts to INT64_MIN. Positive
    // values must stay below 2^63.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude >= limit) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace kestrin
