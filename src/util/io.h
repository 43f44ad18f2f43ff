// Small wrappers over the system's file-descriptor calls.
#pragma once

#include <optional>
#include <string_view>

#include "util/error.h"

namespace kestrin {

// Writes all of `data` to `fd`, retrying after interruptions and short
// writes. Gives the errno of the failure, or nothing on success.
std::optional<int> WriteAll(int fd, std::string_view data);

// True when `fd` is a regular file, open for reading, whose last byte is not a
// line feed and stays so: what a write cut short leaves. A file that looks so
// is watched for some 20 ms; one that grows meanwhile is being written by
// another process and is not taken as torn. False for an empty file, for any
// other kind of file and when the byte cannot be read.
bool EndsInsideALine(int fd);

}  // namespace kestrin
