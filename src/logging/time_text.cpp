#include "logging/time_text.h"

#include "util/clock.h"

namespace kestrin {

void AppendDateTime(std::string& out, const std::tm& local, char dateSeparator, char beforeTime) {
  AppendDigits(out, local.tm_year + 1900LL, 4);
  out.push_back(dateSeparator);
  AppendDigits(out, local.tm_mon + 1, 2);
  out.push_back(dateSeparator);
  AppendDigits(out, local.tm_mday, 2);
  out.push_back(beforeTime);
  AppendDigits(out, local.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, local.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, local.tm_sec, 2);
}

std::string LocalDateTime(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  std::string out;
  AppendDateTime(out, local);
  return out;
}

}  // namespace kestrin
