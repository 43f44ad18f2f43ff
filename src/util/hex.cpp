#include "util/hex.h"

#include <optional>

#include "util/utf8.h"

namespace kestrin {
namespace {

std::optional<unsigned char> digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return std::nullopt;
}

Error invalidByte(char c) {
  return Error("hex: invalid byte: " + CodePointText(static_cast<unsigned char>(c)));
}

// Of the code points U+0000 to U+00FF, the C0 and C1 controls, DEL, the
// no-break space and the soft hyphen are not printable.
bool printableLatin1(unsigned char byte) {
  return !(byte <= 0x1F || (byte >= 0x7F && byte <= 0xA0) || byte == 0xAD);
}

}  // namespace

std::string CodePointText(unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = "U+00";
  text.push_back(kHex[byte >> 4]);
  text.push_back(kHex[byte & 0xF]);
  if (printableLatin1(byte)) {
    text.append(" '");
    utf8::AppendRune(text, byte);
    text.push_back('\'');
  }
  return text;
}

std::expected<std::string, Error> DecodeHex(std::string_view hex) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  std::size_t i = 1;
  for (; i < hex.size(); i += 2) {
    auto high = digitValue(hex[i - 1]);
    if (!high) return std::unexpected(invalidByte(hex[i - 1]));
    auto low = digitValue(hex[i]);
    if (!low) return std::unexpected(invalidByte(hex[i]));
    bytes.push_back(static_cast<char>((*high << 4) | *low));
  }
  if (hex.size() % 2 == 1) {
    if (!digitValue(hex.back())) return std::unexpected(invalidByte(hex.back()));
    return std::unexpected(Error("hex: odd length hex string"));
  }
  return bytes;
}

}  // namespace kestrin
