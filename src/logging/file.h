// The day's log file on disk: making its directory and opening the file.
//
// Paths are used as given, relative ones against the working directory. The
// error texts name the path exactly as it was tried, so a doubled slash shows.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin::logging {

// Opens `fileName` in the directory `filePath` for appending, creating the file
// (bits 0644 less the umask) and any missing directories. A file it creates in
// a directory shared with a group (set-group-ID or group-writable) is made
// readable and writable by the group whatever the umask. A symbolic link in
// the file's place is not followed ("is a symbolic link"), and the file never
// becomes the controlling terminal. The directory text
// always gets a "/" appended, so "" means the root and "dir/" gives "dir//".
// Gives the open descriptor, which is never closed, or one of the errors
// "file.CheckPermission Permission denied src: DIR/",
// "file.IsNotExistMkDir src: DIR/, err: mkdir ...: reason" and
// "Fail to OpenFile :open DIR/NAME: reason".
std::expected<int, kestrin::Error> MustOpen(std::string_view fileName, std::string_view filePath);

// Makes `src` and every missing parent, outermost first, each with bits 0755
// less the umask. A directory that exists already, or that another process
// makes meanwhile, counts as made. Stops at the first failure, "mkdir DIR:
// reason", leaving the directories made before it.
std::optional<kestrin::Error> MkDir(const std::string& src);

}  // namespace kestrin::logging
