// The date and time of day as log entries, trap records and the entries on
// standard error show them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kestrin {

// Appends `local` as "YYYY/MM/DD HH:MM:SS", as entries and records show it:
// the four-digit year, then every other field with two digits. The slashes
// may be another `dateSeparator` and the blank another `beforeTime`
// ("YYYY-MM-DDTHH:MM:SS" with '-' and 'T').
void AppendDateTime(std::string& out, const std::tm& local, char dateSeparator = '/',
                    char beforeTime = ' ');

// `seconds` since the epoch in the local time zone, as AppendDateTime writes
// it: for entries that name a time other than their own.
std::string LocalDateTime(std::int64_t seconds);

}  // namespace kestrin
