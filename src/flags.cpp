#include "flags.h"

#include <algorithm>

#include "util/quote.h"

namespace kestrin {
namespace {

const BoolFlag* findFlag(const std::vector<BoolFlag>& flags, std::string_view name) {
  for (const BoolFlag& flag : flags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Accepts the boolean texts 1 t T TRUE true True and 0 f F FALSE false False.
bool parseBool(std::string_view text, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string Usage(const std::vector<BoolFlag>& flags, std::string_view program) {
  std::vector<const BoolFlag*> sorted;
  for (const BoolFlag& flag : flags) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const BoolFlag* a, const BoolFlag* b) { return a->name < b->name; });
  std::string text = "Usage of ";
  text.append(program).append(":\n");
  for (const BoolFlag* flag : sorted) {
    text.append("  -").append(flag->name);
    // Short names share the line with their help text; longer ones put it on the next.
    text.append(flag->name.size() == 1 ? "\t" : "\n    \t");
    text.append(flag->help).append("\n");
  }
  return text;
}

FlagOutcome ParseFlags(const std::vector<BoolFlag>& flags,
                       const std::vector<std::string_view>& args, std::string& err_out) {
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  auto fail = [&](const std::string& message) {
    err_out.append(message).append("\n").append(Usage(flags, program));
    return FlagOutcome::kError;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      minuses = 2;
    }
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const BoolFlag* flag = findFlag(flags, name);
    if (flag == nullptr) {
      if (name == "help") {
        err_out.append(Usage(flags, program));
        return FlagOutcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      *flag->value = true;
    } else if (!parseBool(value, flag->value)) {
      return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                  ": parse error");
    }
  }
  return FlagOutcome::kParsed;
}

}  // namespace kestrin
