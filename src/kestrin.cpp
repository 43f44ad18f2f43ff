#include "kestrin.h"

#include <unistd.h>
#include <string>

#include "commands.h"
#include "flags.h"
#include "logging/log.h"
#include "setting/setting.h"
#include "util/io.h"

namespace kestrin {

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
  if (args.size() >= 2 && args[1] == "check") return Check(args);
  logging::Setup();  // ends the process when the log file cannot be opened

  if (args.size() < 2) {
    logging::Error("ERROR");
    return 0;
  }
  const std::string_view mode = args[1];
  logging::Info(mode);
  if (mode == "alarm") {
    Alarm(args);
  } else if (mode == "monitor") {
    Monitor(args);
  } else if (mode == "flush") {
    Flush(args);
  }
  return 0;
}

}  // namespace kestrin
