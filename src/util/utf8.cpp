/*
 * Decodes UTF-8 strictly in both directions, counts characters, tests for Unicode white space,
 * trims by a predicate and encodes code points. DecodeLastRune steps back to a likely lead byte
 * and reuses DecodeRune, keeping the result only when that sequence ends exactly at the end of the
 * text. RuneCount and the trim helpers move by each rune's width, so an invalid byte is taken as a
 * one-byte RuneError and the loops always advance.
 */
#include "util/utf8.h"

namespace kestrin::utf8 {

Rune DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0 and 0xC1 fall outside every branch because they could only start overlong
  // two-byte forms: C0 80 gives RuneError with width 1.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {RuneError, 1};
  }
  if (text.size() < width) {
    // A truncated sequence is still judged byte by byte: invalid either way.
    return {RuneError, 1};
  }
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    // Only the second byte uses the narrowed lo..hi range. E0 9F BF fails because 0x9F is below lo
    // 0xA0. E4 B8 AD builds 0x4, then 0x138, then 0x4E2D.
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {RuneError, 1};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, width};
}

Rune DecodeLastRune(std::string_view text) {
  const std::size_t end = text.size();
  // The text must not be empty. A last byte below 0x80 is a whole character by itself.
  if (static_cast<unsigned char>(text[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(text[end - 1]), 1};
  }
  // Step back over continuation bytes to the start of the last sequence.
  std::size_t start = end - 1;
  // No sequence is longer than four bytes, so the search looks back at most three bytes. With five
  // 0x80 bytes it stops at index 1, which decodes to RuneError with width 1.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(text.substr(start));
  // If the sequence is invalid or ends before the end of the text, the final byte is stray and is
  // dropped alone. For "a E4 B8" the search stops at E4, DecodeRune gives width 1, and 1 + 1 is
  // not 3.
  if (start + r.width != end) return {RuneError, 1};
  return r;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    // Each step removes at least one byte, so the loop ends, and a cut sequence counts byte by
    // byte: E4 B8 counts 2.
    text.remove_prefix(DecodeRune(text).width);
    ++count;
  }
  return count;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A are taken as a range. U+200B is just past it, so it is not space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Stops at the first rune that `drop` rejects. An invalid byte reaches `drop` as RuneError.
std::string_view trimLeft(std::string_view text, bool (*drop)(char32_t)) {
  while (!text.empty()) {
    const Rune r = DecodeRune(text);
    if (!drop(r.value)) break;
    text.remove_prefix(r.width);
  }
  return text;
}

std::string_view trimRight(std::string_view text, bool (*drop)(char32_t)) {
  while (!text.empty()) {
    const Rune r = DecodeLastRune(text);
    if (!drop(r.value)) break;
    text.remove_suffix(r.width);
  }
  return text;
}

}  // namespace

std::string_view TrimFunc(std::string_view text, bool (*drop)(char32_t)) {
  // The left trim runs first. If every rune is dropped, the right trim gets empty text and returns
  // it at once.
  return trimRight(trimLeft(text, drop), drop);
}

std::string_view TrimLeftSpace(std::string_view text) { return trimLeft(text, IsSpace); }

std::string_view TrimRightSpace(std::string_view text) { return trimRight(text, IsSpace); }

std::string_view TrimSpace(std::string_view text) { return TrimFunc(text, IsSpace); }

// Picks the shortest form by range. 0xE9 is below 0x800, so it gets two bytes: 0xC0 | 3 = C3, then
// 0x80 | 0x29 = A9.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kestrin::utf8
