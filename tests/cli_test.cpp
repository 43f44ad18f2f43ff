// Start-up and dispatch, as a caller sees them: exit status, standard output
// and error, and the entries in the day's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox.h"

namespace kestrin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

std::string usage(const Sandbox& box) {
  return "Usage of " + box.Binary().string() +
         ":\n  -h\tprint this help.\n  -v\tdisplay the version.\n";
}

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override { box.WriteSettings({}); }
  Sandbox box;
};

TEST_F(StartUp, VersionPrintsTheThreeStamps) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-v"}, {"-v", "-h"}, {"--v=true"}}) {
    RunResult run = box.Run(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, MatchesRegex("Version: 1\\.0\\.0\n"
                                      "Git Commit Hash: [0-9a-f]{40}\n"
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
    EXPECT_EQ(run.err, usage(box)) << flag;
  }
  RunResult named = box.Run({"-h"}, {.argv0 = "kestrin-by-another-name"});
  EXPECT_EQ(named.err,
            "Usage of kestrin-by-another-name:\n  -h\tprint this help.\n"
            "  -v\tdisplay the version.\n");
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
    EXPECT_EQ(run.err, message + usage(box)) << args[0];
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

TEST_F(StartUp, WithoutAModeWritesTheErrorEntry) {
  RunResult run = box.Run({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(box.LogLines(),
              ElementsAre(MatchesRegex("\\[ERROR\\]\\[kestrin\\.cpp:[0-9]+\\][0-9]{4}/[0-9]{2}/"
                                       "[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[ERROR\\]")));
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
            "ERROR [unknown mode \"alram\"; kestrin knows the modes alarm, monitor, check and "
            "flush]");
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
