// What the spool keeps, as `kestrin kept` shows it: one line per kept value,
// then the files set aside. Plain text for a person, or one JSON object a
// line for a script:
//
//   fc-br-03 fusioncube.StoragePool0 "17003.5" at 2026/12/17 03:00:00; tries 1; waits until
//   2026/12/17 03:05:00; last failure: zabbix reply: ...
//   {"host":"fc-br-03","key":"fusioncube.StoragePool0","value":"17003.5","clock":...}
//
// A pure function of what was read: the caller reads the spool and the log.
#pragma once

#include <cstdint>
#include <string>

#include "kept/failures.h"
#include "spool/store.h"

namespace kestrin::kept {

enum class Form { kText, kJson };

// The lines for `contents` at the time `now` (seconds since the epoch), with
// the reasons `failures` gives by file name; times of day in the local zone.
// Plain text ends with a line that counts it all ("nothing kept" for an empty
// spool); JSON has no line but the objects.
std::string Lines(const spool::Contents& contents, const Failures& failures, std::int64_t now,
                  Form form);

}  // namespace kestrin::kept
