// ParseInt: any text parses or not without fault; underscores never change a
// value; and every 64-bit value, written in each base Go knows, reads back.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "util/parse_int.h"

namespace {

// Writes the value's magnitude in `base` with lower-case digits, the sign before the prefix, so
// -10 in base 16 with "0x" gives "-0xa"; the magnitude is taken in unsigned arithmetic, so the
// lowest int64 gives 2^63 without overflow.
std::string inBase(std::int64_t value, unsigned base, std::string_view prefix) {
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits;
  // A do-while, so that zero still yields the single digit "0".
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  return (value < 0 ? "-" : "") + std::string(prefix) + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = kestrin::ParseInt(text);
  if (value) {
    std::string plain;
    for (const char c : text) {
      if (c != '_') plain.push_back(c);
    }
    FUZZ_CHECK(kestrin::ParseInt(plain) == value);
  }

  std::int64_t number = 0;
  // Up to eight input bytes become the number; with fewer, the remaining bytes stay zero.
  std::memcpy(&number, data, std::min(size, sizeof number));
  FUZZ_CHECK(kestrin::ParseInt(inBase(number, 10, "")) == number);
  FUZZ_CHECK(kestrin::ParseInt(inBase(number, 16, "0x")) == number);
  FUZZ_CHECK(kestrin::ParseInt(inBase(number, 8, "0o")) == number);
  FUZZ_CHECK(kestrin::ParseInt(inBase(number, 2, "0b")) == number);
  // Octal with a bare leading zero, as in "017", is tried only for nonzero numbers.
  if (number != 0) FUZZ_CHECK(kestrin::ParseInt(inBase(number, 8, "0")) == number);
  return 0;
}
