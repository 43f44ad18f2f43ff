// A run of the program: flags, settings, log, then the mode named by the first
// positional argument.
#pragma once

#include <string_view>

namespace kestrin {

struct BuildStamps {
  std::string_view version;
  std::string_view gitHash;
  std::string_view buildTime;
};

// Runs the program on the argument vector and gives the exit status.
int Main(int argc, char** argv, const BuildStamps& stamps);

}  // namespace kestrin
