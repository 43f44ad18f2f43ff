// The trap record: the one line an alarm appends to the trap file that the
// Zabbix server's SNMP trap reader watches:
//
//   2024/01/05 10:11:12 ZBXTRAP 10.0.0.7 [host][message][detail]
//
// Made here from the alarm's four fields and the local time, without any
// file or log; the alarm logs what the record reports.
#pragma once

#include <cstddef>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kestrin::trap {

// The trap reader holds at most this much of the file at once (a 64 KiB
// buffer less its terminating NUL); a longer record is stored cut.
inline constexpr std::size_t kReaderHolds = 65535;

// The four fields of an alarm: the source address as the caller passed it,
// and the three texts as decoded (or as passed, when they did not decode).
struct Fields {
  std::string Address;
  std::string Host;
  std::string Message;
  std::string Detail;
};

// A record ready to append, and what in it the server may not store as it
// is; the record is written all the same.
struct Record {
  std::string Line;                   // the whole line, its line feed included
  std::vector<std::string_view> Nul;  // fields ("address", "host", ...) whose NULs stand as U+2400
  bool EmptyAddress = false;  // the reader then takes the text for the address and matches no host
  bool OverReaderHolds = false;  // Line is longer than kReaderHolds
};

// The record of `fields` stamped with the local time `local`. The trap reader
// takes a NUL byte for the end of what it has read, so each NUL of a field is
// written as U+2400 SYMBOL FOR NULL. A field that holds the marker "ZBXTRAP"
// would make the reader split the record and give the rest to whatever
// address follows the marker: such a trap is refused, with an error of kind
// BadInput whose message names those fields, "ZBXTRAP in: [host detail]".
std::expected<Record, Error> MakeRecord(Fields fields, const std::tm& local);

}  // namespace kestrin::trap
