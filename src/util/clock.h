// Reading the local clock, and writing numbers as the fields of a date.
#pragma once

#include <ctime>
#include <string>

namespace kestrin {

// The current local time, to the second, in the zone of the process (TZ).
std::tm LocalNow();

// Appends `value` in decimal, zero-filled to at least `width` digits; a
// negative value gets its minus sign before the zeros ("-007" for -7, 3).
void AppendDigits(std::string& out, long long value, int width);

}  // namespace kestrin
