#include "kestrin.h"

#include <unistd.h>
#include <string>

#include "commands.h"
#include "flags.h"
#include "logging/log.h"
#include "setting/setting.h"
#include "util/fd.h"
#include "util/quote.h"

namespace kestrin {
namespace {

// One mode: its name as position 1 gives it, whether the run opens the day's
// log and writes the INFO entry with the mode before the mode's work, and
// that work, which gives the exit status.
struct Mode {
  std::string_view Name;
  bool OpensLog;
  int (*Run)(const Args& args);
};

// The modes the program knows. Check opens the log itself, after its report
// on the settings, since a log that cannot be opened is one of its findings.
constexpr Mode kModes[] = {
    {"alarm", true,
     [](const Args& args) {
       Alarm(args);
       return 0;
     }},
    {"monitor", true,
     [](const Args& args) {
       Monitor(args);
       return 0;
     }},
    {"check", false, Check},
    {"flush", true,
     [](const Args& args) {
       Flush(args);
       return 0;
     }},
};

// What a run with the unknown mode `name` says: which modes there are, since a
// caller's script with a typo would lose every event without a word.
std::string unknownMode(std::string_view name) {
  std::string text = "unknown mode " + Quote(name) + "; kestrin knows the modes";
  for (std::size_t i = 0; i < std::size(kModes); ++i) {
    text.append(i == 0 ? " " : i + 1 == std::size(kModes) ? " and " : ", ");
    text.append(kModes[i].Name);
  }
  return text;
}

// The mode named `name`, byte for byte; null for none.
const Mode* find(std::string_view name) {
  for (const Mode& mode : kModes) {
    if (mode.Name == name) return &mode;
  }
  return nullptr;
}

}  // namespace

int Main(int argc, char** argv, const BuildStamps& stamps) {
  const Args args(argv, argv + argc);

  bool vers = false;
  bool help = false;
  const std::vector<BoolFlag> flags = {
      {"v", "display the version.", &vers},
      {"h", "print this help.", &help},
  };
  std::string messages;
  switch (ParseFlags(flags, args, messages)) {
    case FlagOutcome::kParsed:
      break;
    case FlagOutcome::kHelp:
      WriteAll(STDERR_FILENO, messages);
      return 0;
    case FlagOutcome::kError:
      WriteAll(STDERR_FILENO, messages);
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
    WriteAll(STDERR_FILENO, Usage(flags, args.empty() ? std::string_view() : args[0]));
    return 0;
  }

  setting::Setup();
  const Mode* mode = args.size() >= 2 ? find(args[1]) : nullptr;
  if (mode == nullptr || mode->OpensLog) {
    logging::Setup(
        setting::AppSetting.LogSavePath);  // ends the process when the log file cannot be opened
  }
  if (args.size() < 2) {
    logging::Error("ERROR");
    return 0;
  }
  if (mode == nullptr) {
    logging::Info(args[1]);
    // The exit status stays 0: callers may rely on it.
    const std::string text = unknownMode(args[1]);
    logging::Error(text);
    WriteAll(STDERR_FILENO, text + "\n");
    return 0;
  }
  if (mode->OpensLog) logging::Info(args[1]);
  return mode->Run(args);
}

}  // namespace kestrin
