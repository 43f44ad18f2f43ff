// The date and time of day as log entries, trap records and the entries on
// standard error show them.
#pragma once

#include <ctime>
#include <string>

namespace kestrin {

// Appends `local` as "YYYY/MM/DD HH:MM:SS", as entries and records show it:
// the four-digit year, then every other field with two digits. The slashes
// may be another `dateSeparator` and the blank another `beforeTime`
// ("YYYY-MM-DDTHH:MM:SS" with '-' and 'T').
void AppendDateTime(std::string& out, const std::tm& local, char dateSeparator = '/',
                    char beforeTime = ' ');

}  // namespace kestrin
