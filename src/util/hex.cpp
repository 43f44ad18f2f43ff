/*
 * Reads and writes hex digits, and builds the pair encoding and decoding on them. Also gives the
 * code-point text that decoding errors use to show a bad character.
 */
#include "util/hex.h"

#include "util/utf8.h"

namespace kestrin {
namespace {

// Taken as unsigned, so bytes above 0x7F show as U+0080 and up rather than as negative values.
Error invalidByte(char c) {
  return Error("hex: invalid byte: " + CodePointText(static_cast<unsigned char>(c)));
}

// Of the code points U+0000 to U+00FF, the C0 and C1 controls, DEL, the
// no-break space and the soft hyphen are not printable.
bool printableLatin1(unsigned char byte) {
  // 0x41 is outside every range and prints; 0x85 falls in 0x7F to 0xA0 and does not.
  return !(byte <= 0x1F || (byte >= 0x7F && byte <= 0xA0) || byte == 0xAD);
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, std::uint32_t value, int digits, bool upper) {
  static constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
  const char* table = upper ? kDigits + 16 : kDigits;
  // Shifts run from the top digit down, so 4 digits give shifts 12, 8, 4, 0. Higher digits are
  // dropped: 0x12345 with 2 digits writes "45".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(table[(value >> shift) & 0xF]);
}

std::string CodePointText(unsigned char byte) {
  std::string text = "U+00";
  AppendHex(text, byte, 2, true);
  if (printableLatin1(byte)) {
    text.append(" '");
    utf8::AppendRune(text, byte);
    text.push_back('\'');
  }
  return text;
}

std::string EncodeHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

std::expected<std::string, Error> DecodeHex(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // i is the low digit of each pair, so the loop sees only whole pairs, high digit first, left to
  // right. An odd last character is left to the check below.
  std::size_t i = 1;
  for (; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i - 1]);
    if (high < 0) return std::unexpected(invalidByte(hex[i - 1]));
    const int low = HexValue(hex[i]);
    if (low < 0) return std::unexpected(invalidByte(hex[i]));
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  if (hex.size() % 2 == 1) {
    // A bad left-over character is named before the odd length, so "48z" reports 'z'.
    if (HexValue(hex.back()) < 0) return std::unexpected(invalidByte(hex.back()));
    return std::unexpected(Error("hex: odd length hex string"));
  }
  return bytes;
}

}  // namespace kestrin
