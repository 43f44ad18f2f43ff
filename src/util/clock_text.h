// The local time and the texts the system writes it as.
#pragma once

#include <ctime>
#include <string>

namespace kestrin {

// The current local time, to the second, in the zone of the process (TZ).
std::tm LocalNow();

// `value` in decimal, zero-filled to at least `width` digits.
void AppendDigits(std::string& out, long long value, int width);

// "YYYY/MM/DD HH:MM:SS", as log entries and trap records show the time.
void AppendDateTime(std::string& out, const std::tm& local);

}  // namespace kestrin
