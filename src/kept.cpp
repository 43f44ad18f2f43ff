// The kept mode: what the spool holds, for a person or a script. It reads
// the spool and the day logs without a lock and changes nothing, so that it
// may run at any time beside the runs that send.
#include <unistd.h>
#include <set>
#include <string>

#include "check_log.h"
#include "commands.h"
#include "kept/failures.h"
#include "kept/listing.h"
#include "logging/log.h"
#include "spool/store.h"
#include "util/clock.h"
#include "util/fd.h"
#include "util/tail.h"

namespace kestrin {
namespace {

// The reasons the logs give for the files of `contents`: each file was last
// written (kept, marked, set aside) on the day of its time, whose log holds
// the entry.
kept::Failures failuresOf(const spool::Contents& contents, const std::string& logDir) {
  std::set<std::string> days;
  for (const auto* files : {&contents.Requests, &contents.SetAside}) {
    for (const spool::KeptFile& file : *files) {
      days.insert(logDir + "/" + logging::FileNameOf(LocalTime(file.Changed)));
    }
  }
  kept::Failures failures;
  for (const std::string& path : days) {
    if (const auto tail = ReadTail(path, kDayLogBound)) kept::ReadFailures(tail->Text, failures);
  }
  return failures;
}

}  // namespace

int Kept(const Context& context, const Args& args) {
  const bool json = args.size() > 2 && args[2] == "--json";
  if (args.size() > (json ? 3 : 2)) {
    WriteAll(STDERR_FILENO, "kestrin kept: unexpected " + std::string(args[json ? 3 : 2]) +
                                "; usage: kestrin kept [--json]\n");
    return 2;
  }
  const setting::App& s = context.Settings;
  if (s.SpoolPath.empty()) {
    if (!json) WriteAll(STDOUT_FILENO, "SpoolPath is not set, so nothing is kept\n");
    return 0;
  }
  const auto contents = spool::ReadKept(s.SpoolPath);
  if (!contents) {
    WriteAll(STDERR_FILENO,
             "kestrin kept: spool " + s.SpoolPath + ": " + contents.error().Message() + "\n");
    return 1;
  }
  const std::string lines =
      kept::Lines(*contents, failuresOf(*contents, s.LogSavePath), context.Env.Time().Seconds(),
                  json ? kept::Form::kJson : kept::Form::kText);
  WriteAll(STDOUT_FILENO, lines);
  return 0;
}

}  // namespace kestrin
