// The command-line flag reader: boolean flags given as -name, --name or
// -name=value (or by their long alias the same ways), read from the arguments
// after the program path up to the first argument that is not a flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

struct BoolFlag {
  std::string_view name;   // "v": -v, --v, -v=false
  std::string_view alias;  // "version": -version, --version; empty for none
  std::string_view help;
  bool* value;
};

enum class FlagOutcome {
  kParsed,  // go on with the run
  kError,   // a message was written; end with status 2 after the usage text
};

// Reads flags from args[1...]; args[0] is the program path. On an error the
// message line, with its line feed, is appended to `err_out`; the caller
// follows it with its usage text.
FlagOutcome ParseFlags(const std::vector<BoolFlag>& flags,
                       const std::vector<std::string_view>& args, std::string& err_out);

// The flags' part of a usage text: a line per flag in name order, each
// "  -name, --alias  help", the help texts in one column.
std::string Usage(const std::vector<BoolFlag>& flags);

}  // namespace kestrin
