// Start-up and dispatch, as a caller sees them: exit status, standard output
// and error, and the entries in the day's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox.h"

namespace kestrin::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The usage text of a program called `name`: every mode with its arguments
// and a line of what it does, then the flags.
std::string usage(const std::string& name = "kestrin") {
  return "Usage: " + name +
         " MODE ARGUMENTS...\n"
         "       " +
         name +
         " -h | -v\n"
         "Modes:\n"
         "  alarm ADDRESS HOSTHEX MESSAGEHEX DETAILHEX   append a record to the trap file\n"
         "  monitor HOST V3 V4 V5 V6 [V7 V8 V9 V10 V11]  send the fired rules' values\n"
         "  check                                        check settings, files and server\n"
         "  flush                                        re-send what the spool keeps\n"
         "  kept [--json]                                list what the spool keeps, changing "
         "nothing\n"
         "Flags, read only before the mode:\n"
         "  -h, --help     print this help\n"
         "  -v, --version  print the version, git revision and build time\n"
         "See kestrin(1).\n";
}

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override { box.WriteSettings({}); }
  Sandbox box;
};

TEST_F(StartUp, VersionPrintsTheThreeStamps) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-v"}, {"-v", "-h"}, {"--v=true"}, {"--version"}, {"-version", "monitor"}}) {
    RunResult run = box.Run(args);
    EXPECT_EQ(run.status, 0);
    // A build from a tree with uncommitted changes marks its revision.
    EXPECT_THAT(run.out, MatchesRegex("Version: 1\\.0\\.0\n"
                                      "Git Commit Hash: [0-9a-f]{40}(-dirty)?\n"
                                      "UTC Build Time: [0-9]{4}-[0-9]{2}-[0-9]{2}_"
                                      "(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9](AM|PM)\n"));
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(StartUp, HelpPrintsTheUsageText) {
  for (const char* flag : {"-h", "--h", "-help", "--help", "-h=1"}) {
    RunResult run = box.Run({flag, "alarm"});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.out, "") << flag;
    EXPECT_EQ(run.err, usage()) << flag;
  }
  RunResult named = box.Run({"-h"}, {.argv0 = "/opt/tools/kestrin-by-another-name"});
  EXPECT_EQ(named.err, usage("kestrin-by-another-name"));
}

TEST_F(StartUp, FlagErrorsEndTheRunWithStatus2) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-v", "-x"}, "flag provided but not defined: -x\n"},
      {{"-h", "-x"}, "flag provided but not defined: -x\n"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error\n"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error\n"},
      {{"---v"}, "bad flag syntax: ---v\n"},
  };
  for (const auto& [args, message] : cases) {
    RunResult run = box.Run(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err, message + usage()) << args[0];
  }
}

TEST_F(StartUp, RunsEndingAtTheFlagsTouchNoFile) {
  // A broken app.ini would be reported, and a log file would be made, by any
  // run that got past the flags.
  box.WriteIni("[app]\nLogSavePath = " + box.Path("log").string() + "\nno delimiter here\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v"}, {"-h"}, {"-x"}}) {
    RunResult run = box.Run(args);
    EXPECT_EQ(run.err.find("app.ini"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(box.Exists("log"));
}

// A bare run is a person asking what the program does, at a terminal, or a
// caller's script that lost its arguments: the usage text and the ERROR
// entry for both, and status 0 as before.
TEST_F(StartUp, WithoutAModePrintsTheUsageAndLogsWhatWasMissing) {
  std::string shown = usage();
  // The terminal shows each line feed as carriage return and line feed.
  for (std::size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 2) {
    shown.insert(at, "\r");
  }
  RunResult terminal = box.Run({}, {.stderr_on_pty = true});
  EXPECT_EQ(terminal.status, 0);
  EXPECT_EQ(terminal.out, "");
  EXPECT_EQ(terminal.err, shown);
  RunResult piped = box.Run({});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, usage());
  const std::string entry =
      "\\[ERROR\\]\\[kestrin\\.cpp:[0-9]+\\][0-9]{4}/[0-9]{2}/[0-9]{2} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} \\[missing mode; kestrin knows the modes alarm, monitor, "
      "check, flush and kept\\]";
  EXPECT_THAT(box.LogLines(), ElementsAre(MatchesRegex(entry), MatchesRegex(entry)));
}

// From a terminal, a run that lacks arguments says which, besides the mode's
// ERROR entry; a caller's standard error (here a pipe) gets nothing new.
TEST_F(StartUp, MissingArgumentsAreToldOnATerminal) {
  box.WriteSettings({{"TrapFile", box.Path("traps").string()}, {"Port", "1"}});
  box.WriteFile("traps", "");
  const struct {
    std::vector<std::string> args;
    std::string told;   // on the terminal
    std::string entry;  // the start of the mode's ERROR entry
  } cases[] = {
      {{"monitor", "fc-hq-01"},
       "kestrin monitor: missing V3, V4, V5 and V6; usage: kestrin monitor HOST V3 V4 V5 V6 "
       "[V7 V8 V9 V10 V11]\r\n",
       "ERROR [参数缺失:"},
      {{"alarm", "10.0.0.7", "41"},
       "kestrin alarm: missing MESSAGEHEX and DETAILHEX; usage: kestrin alarm ADDRESS HOSTHEX "
       "MESSAGEHEX DETAILHEX\r\n",
       "ERROR [missing alarm arguments: [MESSAGEHEX DETAILHEX]"},
      {{"alarm"},
       "kestrin alarm: missing ADDRESS, HOSTHEX, MESSAGEHEX and DETAILHEX; usage: kestrin alarm "
       "ADDRESS HOSTHEX MESSAGEHEX DETAILHEX\r\n",
       "ERROR [missing alarm arguments: [ADDRESS HOSTHEX MESSAGEHEX DETAILHEX]"},
      // All it needs: nothing is told; the optional positions are optional.
      {{"monitor", "fc-hq-01", "1", "x", "y", "z"}, "", ""},
      {{"alarm", "10.0.0.7", "41", "42", "43"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    RunResult terminal = box.Run(c.args, {.stderr_on_pty = true});
    EXPECT_EQ(terminal.status, 0);
    EXPECT_EQ(terminal.err, c.told);
    const std::vector<std::string> entries = Entries(box.LogLines());
    if (!c.entry.empty()) {
      EXPECT_THAT(entries, Contains(StartsWith(c.entry)));
    }
    RunResult piped = box.Run(c.args);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
  }
}

// A caller's script with a mistyped mode would lose every event without a
// word: the run says which modes there are, on standard error and in the log,
// and still ends with 0, since callers may rely on that.
TEST_F(StartUp, AnyOtherModeIsLoggedAndNamesTheModes) {
  // Flags that were read still leave position 1 as the mode.
  const char* const modes[] = {"alram",    "Alarm", "ALARM", "alarm ", " monitor",
                               "-v=false", "--",    "-",     ""};
  std::vector<std::string> entries;
  for (const char* mode : modes) {
    RunResult run = box.Run({mode, "a", "b", "c", "d"});
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_EQ(run.out, "") << mode;
    EXPECT_EQ(run.err, UnknownMode(mode) + "\n") << mode;
    entries.push_back("INFO [" + std::string(mode) + "]");
    entries.push_back(UnknownModeEntry(mode));
  }
  EXPECT_THAT(Entries(box.LogLines()), ElementsAreArray(entries));
  EXPECT_EQ(UnknownModeEntry("alram"),
            "ERROR [unknown mode \"alram\"; kestrin knows the modes alarm, monitor, check, flush "
            "and kept]");
}

TEST_F(StartUp, FlagsAfterTheModeBelongToTheMode) {
  box.WriteSettings({{"TrapFile", box.Path("traps").string()}});
  box.WriteFile("traps", "");
  RunResult run = box.Run({"alarm", "-v", "41", "42", "43"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(box.ReadFile("traps"), MatchesRegex(".* ZBXTRAP -v \\[A\\]\\[B\\]\\[C\\]\n"));
}

}  // namespace
}  // namespace kestrin::testing
