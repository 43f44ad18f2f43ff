// Opening files that someone else may have replaced: never blocking on a FIFO
// or a socket, and following a symbolic link only when its owner may be
// trusted with what the caller writes.
#pragma once

#include <sys/types.h>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin {

// Why an open failed is an Error whose message is the reason to show ("no
// such file or directory", "is a named pipe", ...): of kind LocalIo with the
// system's error number; BadInput when the file was refused for what it is
// (a directory, a named pipe, ...); Refused for a link whose owner is not
// trusted.

// The error of a failed open as an entry shows it: "open PATH: reason",
// of the same kind and error number.
Error OpenFailed(std::string_view path, const Error& why);

// Opens `name`, relative to the directory `dir` (AT_FDCWD for the working
// directory), with `flags` and `perm`, close-on-exec and without blocking. A
// file that is neither a regular file nor a character device is refused at
// once ("is a named pipe", "is a socket", "is a block device", "is a
// directory"); with `directories` a directory is handed back as any file
// would be. O_NONBLOCK is cleared again before the descriptor is given back.
// With O_NOFOLLOW a symbolic link is refused as "is a symbolic link", errnum
// ELOOP.
std::expected<int, Error> OpenAt(int dir, const char* name, int flags, mode_t perm = 0,
                                 bool directories = false);

// Opens `path` as OpenAt does, following a symbolic link in its last element
// only when root or the effective user of the process owns that link, as the
// kernel does for links in sticky directories; any other link is refused. The
// link is examined and read through a descriptor of its own and its target
// opened relative to the link's directory, so that it cannot be swapped
// between the test and the open. Links in the directories leading to the file
// are followed as the system follows them.
std::expected<int, Error> OpenThroughOwnLinks(const std::string& path, int flags);

}  // namespace kestrin
