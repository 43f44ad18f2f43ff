// Where the settings file is: beside the running executable.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrin::setting {

// The target of the symbolic link `link` (/proc/self/exe for the running
// executable), without the " (deleted)" the system adds once the file is
// gone. Fails as "readlink LINK: <reason>".
std::expected<std::string, Error> ExecutablePath(const char* link);

// `path` cleaned lexically: repeated slashes collapsed, "." and ".." elements
// resolved, no trailing slash; "." for an empty result.
std::string CleanPath(std::string_view path);

// The settings file for the executable at `exe`: the directory part of `exe`,
// cleaned, followed by "/app.ini" ("./app.ini" for an empty path).
std::string SettingsPath(std::string_view exe);

}  // namespace kestrin::setting
