// DecodeHex: any text either decodes or fails cleanly; the hex form of any
// bytes, in either case, decodes back to them.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "util/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = kestrin::DecodeHex(text)) {
    FUZZ_CHECK(size % 2 == 0 && decoded->size() == size / 2);
  } else {
    FUZZ_CHECK(decoded.error().Message().starts_with("hex: "));
  }

  // The bytes in hex, each digit's case chosen by a bit of the bytes themselves.
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    const char* digits = (data[(i * 7) % size] >> (i % 8)) & 1 ? kUpper : kLower;
    hex.push_back(digits[data[i] >> 4]);
    hex.push_back(digits[data[i] & 0xF]);
  }
  const auto back = kestrin::DecodeHex(hex);
  FUZZ_CHECK(back.has_value() && *back == text);
  return 0;
}
