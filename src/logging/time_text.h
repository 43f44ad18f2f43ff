// The time of day as log entries and trap records show it.
#pragma once

#include <ctime>
#include <string>

namespace kestrin {

// Appends `local` as "YYYY/MM/DD HH:MM:SS": the four-digit year, then every
// other field with two digits.
void AppendDateTime(std::string& out, const std::tm& local);

}  // namespace kestrin
