// Why each kept request was last kept, as the day's log tells it: the entry
// that kept or set aside a request ends with the path of its file, after the
// failure that sent it there.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestrin::kept {

// The reason of the last failure of each request, by the name of its file.
using Failures = std::map<std::string, std::string, std::less<>>;

// Adds to `failures` the reasons that `text`, a day log's lines in the
// order written, gives: a later entry of a request replaces an earlier one.
// A request set aside is found under its new name (".bad-NAME").
void ReadFailures(std::string_view text, Failures& failures);

}  // namespace kestrin::kept
