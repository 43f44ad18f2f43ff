#include "util/clock.h"

namespace kestrin {

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

void AppendDigits(std::string& out, long long value, int width) {
  unsigned long long v = static_cast<unsigned long long>(value);
  if (value < 0) {
    out.push_back('-');
    v = 0 - v;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace kestrin
