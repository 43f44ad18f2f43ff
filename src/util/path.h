// Paths as texts: a name joined to its directory, and the two parts of a
// path, as the system reads them.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

// `name` in the directory `dir`: one slash between them, none added after a
// `dir` that ends in one.
std::string JoinPath(std::string_view dir, std::string_view name);

// The directory that holds `path`, as mkdir and rename see it: slashes at
// its end do not count, "/" for a name in the root, "." for a path without
// a slash.
std::string ParentOf(std::string_view path);

// The last element of `path`, what follows its last slash.
std::string_view BaseName(std::string_view path);

}  // namespace kestrin
