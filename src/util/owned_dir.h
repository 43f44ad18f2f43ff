// Directories that only their owner may write, and the files in them that
// runs replace whole: the rules the spool's side directories (the discovery
// registry, the remembered redirects) share.
#pragma once

#include <sys/stat.h>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace kestrin {

// Why the directory `st` describes is not used, if it is not (kind Refused,
// with the remedy): it is no directory, it belongs to another user than
// this one or root, or its group or others may write into it.
std::optional<Error> OwnedDirRefusal(const std::string& dir, const struct stat& st);

// The directory of `path` ("." for a bare name).
std::string ParentDir(std::string path);

// `dir`, opened without following a link; with `make`, made first (mode
// 0700, and its parent too) when missing. An empty Fd when it does not exist
// and `make` is false; the refusal above for one that may not be used.
std::expected<Fd, Error> OpenOwnedDir(const std::string& dir, bool make);

// Replaces the file `name` of the directory `dirFd` (named `dir` in
// messages) with `text` whole: written as `temp` (mode 0600), synced, and
// renamed over it, so that no reader sees half a file.
std::optional<Error> ReplaceFile(int dirFd, const std::string& dir, const std::string& name,
                                 const std::string& temp, std::string_view text);

}  // namespace kestrin
