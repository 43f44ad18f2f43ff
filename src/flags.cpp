/*
 * Reads boolean command-line flags and builds their usage listing. ParseFlags walks the arguments
 * from index 1, finds each name or alias through findFlag, and writes straight through that flag's
 * value pointer. It stops at the first argument that is not a flag, or at "--". Usage measures
 * every shown form first, so that all help texts can start in one column.
 */
#include "flags.h"

#include <algorithm>

#include "util/quote.h"

namespace kestrin {
namespace {

const BoolFlag* findFlag(const std::vector<BoolFlag>& flags, std::string_view name) {
  for (const BoolFlag& flag : flags) {
    // The first flag whose name, or whose non-empty alias, equals `name` is the one taken.
    if (flag.name == name || (!flag.alias.empty() && flag.alias == name)) return &flag;
  }
  return nullptr;
}

// How a flag is shown in the usage text: "-v" or "-v, --version".
std::string shown(const BoolFlag& flag) {
  std::string text = "-" + std::string(flag.name);
  if (!flag.alias.empty()) text.append(", --").append(flag.alias);
  return text;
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

std::string Usage(const std::vector<BoolFlag>& flags) {
  std::vector<const BoolFlag*> sorted;
  std::size_t width = 0;
  for (const BoolFlag& flag : flags) {
    sorted.push_back(&flag);
    // `width` is the longest shown form: with "-v, --version" (13) and "-h, --help" (10), it is
    // 13.
    width = std::max(width, shown(flag).size());
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const BoolFlag* a, const BoolFlag* b) { return a->name < b->name; });
  std::string text;
  for (const BoolFlag* flag : sorted) {
    const std::string name = shown(*flag);
    // Pads each form to width plus two: "-h, --help" gets 13 - 10 + 2 = 5 blanks, so its help
    // lines up with that of "-v, --version".
    text.append("  ").append(name).append(width - name.size() + 2, ' ');
    text.append(flag->help).append("\n");
  }
  return text;
}

FlagOutcome ParseFlags(const std::vector<BoolFlag>& flags,
                       const std::vector<std::string_view>& args, std::string& err_out) {
  auto fail = [&](const std::string& message) {
    err_out.append(message).append("\n");
    return FlagOutcome::kError;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-", or any argument without a leading '-', ends the flags. A value is never taken
    // from the next argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      minuses = 2;
    }
    std::string_view name = arg.substr(minuses);
    // Turns away a third minus ("---v") and an empty name before '=' ("-=v", "--=1").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits "-v=0" into the name "v" and the value "0". "-v=" leaves an empty value, which
    // parseBool rejects.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const BoolFlag* flag = findFlag(flags, name);
    if (flag == nullptr) return fail("flag provided but not defined: -" + std::string(name));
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
