// The trap file: where alarms append their records for the Zabbix server's
// SNMP trap reader. Its path is the caller's; this module never creates it.
//
// Every run that appends follows the same rules, and the probe that check
// makes applies them too, so that the two never disagree:
//  - the file must exist; while it is missing (rotation renames it, then
//    creates it anew) the open tries again for about a second;
//  - it is opened read-write when the caller may read it, for a look at its
//    last byte, and write-only when the caller may only append;
//  - it is reached through a symbolic link only when root or the running user
//    owns the link;
//  - it must be a regular file or a character device: a directory, a named
//    pipe, a socket or a block device is refused at once, never waited on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin::trap {

// Why the trap file could not be opened is an error whose message is the
// reason alone ("no such file or directory", "is a named pipe", "symbolic
// link ... is owned by uid 1000, neither root nor the running user"), as
// OpenThroughOwnLinks gives it: of kind BadInput when the file was refused
// for what it is (a directory, a named pipe, ...), with the system's errno
// where there is one.

// What one append met: for each step that failed, its error ("write PATH:
// ..."). When the open fails nothing else is tried.
struct AppendResult {
  std::optional<Error> Open;
  std::optional<Error> Write;
  std::optional<Error> Close;
};

// Appends `record`, a whole line, to the trap file at `path` in a single
// write, so that the records of runs that overlap never interleave. The
// write is made under an advisory lock that overlapping runs take, waited
// for briefly and done without when it cannot be had. A write cut short
// earlier (a full device) leaves part of a record without its line feed,
// and the reader would glue the next record to it and lose both: when the
// file ends inside a line, the record starts on a line of its own.
AppendResult Append(const std::string& path, std::string_view record);

// What the probe finds a usable trap file to be.
enum class Kind { Regular, CharacterDevice };

// Opens the trap file at `path` as Append does and closes it again, writing
// nothing: what kind of file an alarm would append to, or why it could not.
std::expected<Kind, Error> Probe(const std::string& path);

}  // namespace kestrin::trap
