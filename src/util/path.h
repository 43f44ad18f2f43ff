// Paths as texts: a name joined to its directory, and the two parts of a
// path, as the system reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Sorts `names` in byte order, as std::sort would: a directory's names,
// which share long prefixes (the spool's begin with 20 digits of a time),
// so each is compared by its first 24 bytes as three numbers and only a
// tie compares the whole names.
void SortNames(std::vector<std::string>& names);

}  // namespace kestrin
