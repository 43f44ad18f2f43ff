#include "logging/time_text.h"

#include "util/clock.h"

namespace kestrin {

namespace {

// Two digits of a field in 0..99 at `at`.
void putTwo(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

bool twoDigits(int value) { return value >= 0 && value <= 99; }

}  // namespace

void AppendDateTime(std::string& out, const std::tm& local, char dateSeparator, char beforeTime) {
  const long long year = local.tm_year + 1900LL;
  const int fields[] = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
  bool common = year >= 0 && year <= 9999;
  for (const int field : fields) common = common && twoDigits(field);
  if (!common) {
    // A year past four digits or a field out of its range, as no clock of
    // this system gives: written field by field, as wide as it needs.
    AppendDigits(out, year, 4);
    out.push_back(dateSeparator);
    AppendDigits(out, fields[0], 2);
    out.push_back(dateSeparator);
    AppendDigits(out, fields[1], 2);
    out.push_back(beforeTime);
    AppendDigits(out, fields[2], 2);
    out.push_back(':');
    AppendDigits(out, fields[3], 2);
    out.push_back(':');
    AppendDigits(out, fields[4], 2);
    return;
  }
  // Every entry and record carries one: built in place and appended at once.
  char text[19];
  putTwo(text, static_cast<int>(year / 100));
  putTwo(text + 2, static_cast<int>(year % 100));
  text[4] = dateSeparator;
  putTwo(text + 5, fields[0]);
  text[7] = dateSeparator;
  putTwo(text + 8, fields[1]);
  text[10] = beforeTime;
  putTwo(text + 11, fields[2]);
  text[13] = ':';
  putTwo(text + 14, fields[3]);
  text[16] = ':';
  putTwo(text + 17, fields[4]);
  out.append(text, sizeof text);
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
