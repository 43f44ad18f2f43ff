// Error entries on standard error, for problems met before the log file is
// open. An entry is one whole line in one of two layouts, chosen once per
// run by asking whether standard error is a terminal:
//
//   not a terminal:  time="2024-01-05T10:11:12+01:00" level=error msg="Fail to parse ..."
//   a terminal:      ESC[31mERRO ESC[0m[0000] Fail to parse ...   (message padded to 44)
//
// where [0000] counts the whole seconds since the process started.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrin::stderrlog {

// Writes one error entry with `message` on standard error. A failed write is
// reported by one more line on standard error; the caller always goes on.
void Error(std::string_view message);

// The entry for a destination that is not a terminal, at local time `local`
// (tm_gmtoff gives the offset).
std::string TextLine(std::string_view message, const std::tm& local);

// The entry for a terminal, `seconds` after the process started.
std::string TerminalLine(std::string_view message, std::int64_t seconds);

// `local` in RFC 3339 form to the second: 2024-01-05T10:11:12+01:00, or with
// Z for a zero offset.
std::string Rfc3339(const std::tm& local);

// Appends a field value: bare when it holds only ASCII letters, digits and
// - . / _ + ^ @, otherwise quoted as Quote does.
void AppendFieldValue(std::string& out, std::string_view value);

// True when `fd` answers the terminal-attributes query.
bool IsTerminal(int fd);

// Whole seconds since this process started, by the system's record of its
// start; 0 when that cannot be read.
std::int64_t SecondsSinceStart();

// Writes `line` to `fd`; when that fails, writes "Failed to write to log, "
// with the write error and a line feed to standard error. A closed pipe
// fails the write like any other error and raises no signal.
void WriteLine(int fd, std::string_view line);

}  // namespace kestrin::stderrlog
