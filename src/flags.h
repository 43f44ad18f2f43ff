// The command-line flag reader: boolean flags given as -name, --name or
// -name=value, read from the arguments after the program path up to the first
// argument that is not a flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

struct BoolFlag {
  std::string_view name;
  std::string_view help;
  bool* value;
};

enum class FlagOutcome {
  kParsed,  // go on with the run
  kHelp,    // the usage text was asked for and written; end with status 0
  kError,   // a message and the usage text were written; end with status 2
};

// Reads flags from args[1...]; args[0] is the program path, shown in the usage
// text. Messages and the usage text are appended to `err_out`.
FlagOutcome ParseFlags(const std::vector<BoolFlag>& flags,
                       const std::vector<std::string_view>& args, std::string& err_out);

// The usage text: "Usage of <program>:" and a line per flag in name order.
std::string Usage(const std::vector<BoolFlag>& flags, std::string_view program);

}  // namespace kestrin
