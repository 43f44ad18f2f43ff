#include "kestrin.h"

#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>

#include "commands.h"
#include "env/env.h"
#include "flags.h"
#include "logging/log.h"
#include "logging/stderr_log.h"
#include "setting/setting.h"
#include "util/fd.h"
#include "util/path.h"
#include "util/quote.h"

namespace kestrin {
namespace {

// One mode: its name as position 1 gives it, the arguments it takes (the
// words it needs, then those it may take in brackets) and what it does, for
// the usage text, whether the run opens the day's log and writes the INFO
// entry with the mode before the mode's work, and that work, which gives the
// exit status.
struct Mode {
  std::string_view Name;
  std::string_view Arguments;
  std::string_view Does;
  bool OpensLog;
  int (*Run)(const Context& context, const Args& args);
};

// The modes the program knows, in the order the usage text lists them. A new
// mode is one more row: the usage text and the message of an unknown mode
// follow this table. Check opens the log itself, after its report on the
// settings, since a log that cannot be opened is one of its findings; kept
// writes nothing, the log included.
constexpr Mode kModes[] = {
    {"alarm", "ADDRESS HOSTHEX MESSAGEHEX DETAILHEX", "append a record to the trap file", true,
     [](const Context& context, const Args& args) {
       Alarm(context, args);
       return 0;
     }},
    {"monitor", "HOST V3 V4 V5 V6 [V7 V8 V9 V10 V11]", "send the fired rules' values", true,
     [](const Context& context, const Args& args) {
       Monitor(context, args);
       return 0;
     }},
    {"check", "", "check settings, files and server", false, Check},
    {"flush", "", "re-send what the spool keeps", true,
     [](const Context& context, const Args& args) {
       Flush(context, args);
       return 0;
     }},
    {"kept", "[--json]", "list what the spool keeps, changing nothing", false, Kept},
};

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text.append(i + 1 == words.size() ? " and " : ", ");
    text.append(words[i]);
  }
  return text;
}

std::string knownModes() {
  std::vector<std::string_view> names;
  for (const Mode& mode : kModes) names.push_back(mode.Name);
  return "kestrin knows the modes " + listed(names);
}

// What a run with the unknown mode `name` says: which modes there are, since a
// caller's script with a typo would lose every event without a word.
std::string unknownMode(std::string_view name) {
  return "unknown mode " + Quote(name) + "; " + knownModes();
}

// The mode named `name`, byte for byte; null for none.
const Mode* find(std::string_view name) {
  for (const Mode& mode : kModes) {
    if (mode.Name == name) return &mode;
  }
  return nullptr;
}

// The program's name as the usage text shows it: the last part of position 0.
std::string_view programName(const Args& args) {
  if (args.empty() || args[0].empty()) return "kestrin";
  // A path that ends in a slash has no last part: it is shown whole.
  const std::string_view path = args[0];
  const std::string_view base = BaseName(path);
  return base.empty() ? path : base;
}

std::string synopsis(const Mode& mode) {
  std::string text(mode.Name);
  if (!mode.Arguments.empty()) text.append(" ").append(mode.Arguments);
  return text;
}

std::string usage(const Args& args, const std::vector<BoolFlag>& flags) {
  const std::string_view program = programName(args);
  std::string text = "Usage: ";
  text.append(program).append(" MODE ARGUMENTS...\n");
  text.append(7, ' ').append(program).append(" -h | -v\nModes:\n");
  std::size_t width = 0;
  for (const Mode& mode : kModes) width = std::max(width, synopsis(mode).size());
  for (const Mode& mode : kModes) {
    const std::string shown = synopsis(mode);
    text.append("  ").append(shown).append(width - shown.size() + 2, ' ');
    text.append(mode.Does).append("\n");
  }
  text.append("Flags, read only before the mode:\n").append(Usage(flags));
  text.append("See kestrin(1).\n");
  return text;
}

// The words of the mode's arguments that the run lacks; brackets open the
// words it may do without.
std::vector<std::string_view> missingArguments(const Mode& mode, const Args& args) {
  std::vector<std::string_view> missing;
  std::string_view rest = mode.Arguments;
  std::size_t position = 2;
  while (!rest.empty() && rest.front() != '[') {
    const std::size_t blank = rest.find(' ');
    if (position++ >= args.size()) missing.push_back(rest.substr(0, blank));
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  }
  return missing;
}

// A person at a terminal who left out arguments reads why nothing happened
// there and then; a caller's script finds the mode's ERROR entry in the log,
// and its standard error stays as it was.
void tellTerminalOfMissing(const Mode& mode, const Args& args) {
  const std::vector<std::string_view> missing = missingArguments(mode, args);
  if (missing.empty() || !stderrlog::IsTerminal(STDERR_FILENO)) return;
  const std::string_view program = programName(args);
  std::string text(program);
  text.append(" ").append(mode.Name).append(": missing ").append(listed(missing));
  text.append("; usage: ").append(program).append(" ").append(synopsis(mode)).append("\n");
  WriteAll(STDERR_FILENO, text);
}

}  // namespace

int Main(int argc, char** argv, const BuildStamps& stamps) {
  const Args args(argv, argv + argc);

  bool vers = false;
  bool help = false;
  const std::vector<BoolFlag> flags = {
      {"v", "version", "print the version, git revision and build time", &vers},
      {"h", "help", "print this help", &help},
  };
  std::string messages;
  if (ParseFlags(flags, args, messages) == FlagOutcome::kError) {
    WriteAll(STDERR_FILENO, messages + usage(args, flags));
    return 2;
  }
  if (vers) {
    std::string text;
    text.append("Version: ").append(stamps.version).append("\n");
    text.append("Git Commit Hash: ").append(stamps.gitHash).append("\n");
    text.append("UTC Build Time: ").append(stamps.buildTime).append("\n");
    WriteAll(STDOUT_FILENO, text);
    return 0;
  }
  if (help) {
    WriteAll(STDERR_FILENO, usage(args, flags));
    return 0;
  }

  env::SystemEnv env;
  const setting::Loaded loaded = setting::Load();
  logging::Log log(env.Time());
  const Mode* mode = args.size() >= 2 ? find(args[1]) : nullptr;
  // A run whose log cannot be opened ends with status 1.
  if ((mode == nullptr || mode->OpensLog) && !log.Setup(loaded.Settings.LogSavePath)) return 1;
  if (args.size() < 2) {
    log.Error("missing mode; " + knownModes());
    // Whoever ran the bare name, a person or a script that lost its
    // arguments, learns what the program takes. The exit status stays 0:
    // callers may rely on it.
    WriteAll(STDERR_FILENO, usage(args, flags));
    return 0;
  }
  if (mode == nullptr) {
    log.Info(args[1]);
    // The exit status stays 0: callers may rely on it.
    const std::string text = unknownMode(args[1]);
    log.Error(text);
    WriteAll(STDERR_FILENO, text + "\n");
    return 0;
  }
  if (mode->OpensLog) log.Info(args[1]);
  tellTerminalOfMissing(*mode, args);
  return mode->Run(Context{loaded.Settings, loaded.From, log, env}, args);
}

}  // namespace kestrin
