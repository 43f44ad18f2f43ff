// Settings as a caller sees them: which app.ini a run reads, what it says on
// standard error when it cannot, and the settings taking effect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fifo.h"
#include "sandbox.h"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The entry line a redirected standard error gets, with its time replaced by
// <time>; the time itself must be RFC 3339 to the second.
std::string maskEntryTime(const std::string& err) {
  static const std::regex time(
      R"re(time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})")re");
  return std::regex_replace(err, time, "time=<time>");
}

std::string entry(const std::string& quoted_message) {
  return "time=<time> level=error msg=" + quoted_message + "\n";
}

// Without usable settings LogSavePath stays empty and the log file would go to
// the root directory; an unprivileged run cannot put it there, so the run ends
// at the log's setup, after the settings had their say.
RunOptions withoutSettings(RunOptions options = {}) {
  if (RunningAsRoot()) options.uid = 65534;
  return options;
}

// The settings' part of standard error: what came before the log's fatal line.
std::string settingsPart(const std::string& err) {
  const std::size_t fatal = err.find("logging.Setup err:");
  if (fatal == std::string::npos) return err;
  return err.substr(0, err.rfind('\n', fatal) + 1);
}

class Settings : public ::testing::Test {
 protected:
  std::string bin() const { return box.Path("bin").string(); }
  Sandbox box;
};

TEST_F(Settings, MissingFileIsReportedAndTheRunGoesOn) {
  const RunResult run = box.Run({}, withoutSettings());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(maskEntryTime(settingsPart(run.err)), entry("\"Fail to parse 'app.ini': open " + bin() +
                                                        "/app.ini: no such file or directory\""));
  // The run went on to open the log file in the empty LogSavePath, which failed.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("logging.Setup err: "), std::string::npos);
}

TEST_F(Settings, EntryTimeIsLocalWithItsOffset) {
  const std::pair<const char*, const char*> zones[] = {
      {"UTC", "Z\""},
      {"XST-05:30", "+05:30\""},
      {"YST+03", "-03:00\""},
  };
  for (const auto& [tz, suffix] : zones) {
    const RunResult run = box.Run({}, withoutSettings({.tz = tz}));
    const std::string head = run.err.substr(0, run.err.find(' '));
    EXPECT_TRUE(head.ends_with(suffix)) << tz << ": " << run.err;
  }
}

TEST_F(Settings, BadFilesAreDiscardedWhole) {
  const std::string log = box.Path("log").string();
  const std::pair<std::string, std::string> cases[] = {
      {"[app]\nLogSavePath = " + log + "\n[other]\nno delimiter\n",
       R"("Fail to parse 'app.ini': key-value delimiter not found: no delimiter\n")"},
      {"[app]\nLogSavePath = " + log + "\r\n中文 \xff\r\n",
       "\"Fail to parse 'app.ini': key-value delimiter not found: 中文 \\xff\\r\\n\""},
      {"[app]\nLogSavePath = " + log + "\n[app\n",
       R"("Fail to parse 'app.ini': unclosed section: [app\n")"},
      {"[app]\nLogSavePath = " + log + "\nHost = `open",
       R"("Fail to parse 'app.ini': missing closing key quote from \"`open\" to \"\"")"},
  };
  // Open to the unprivileged run too, so that a LogSavePath wrongly taken from
  // a discarded file would leave its log file here.
  fs::create_directory(log);
  fs::permissions(log, fs::perms::all);
  for (const auto& [text, message] : cases) {
    box.WriteIni(text);
    const RunResult run = box.Run({}, withoutSettings());
    EXPECT_EQ(maskEntryTime(settingsPart(run.err)), entry(message)) << text;
    EXPECT_TRUE(fs::is_empty(log)) << "LogSavePath came from a discarded file";
  }
}

TEST_F(Settings, DirectoryNamedAppIni) {
  fs::create_directory(box.Path("bin/app.ini"));
  const RunResult run = box.Run({}, withoutSettings());
  EXPECT_EQ(maskEntryTime(settingsPart(run.err)),
            entry("\"Fail to parse 'app.ini': BOM: read " + bin() + "/app.ini: is a directory\""));
}

TEST_F(Settings, AFifoIsRefusedAtOnceAndADeviceIsRead) {
  {
    const Fifo fifo(box.Path("bin/app.ini"));
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = box.Run({}, withoutSettings());
    EXPECT_LT(std::chrono::steady_clock::now() - start, Fifo::kPrompt);
    EXPECT_EQ(maskEntryTime(settingsPart(run.err)),
              entry("\"Fail to parse 'app.ini': open " + bin() + "/app.ini: is a named pipe\""));
  }
  fs::remove(box.Path("bin/app.ini"));
  // An empty document: no entry, nothing set.
  fs::create_symlink("/dev/null", box.Path("bin/app.ini"));
  const RunResult run = box.Run({}, withoutSettings());
  EXPECT_EQ(settingsPart(run.err), "");
}

TEST_F(Settings, UnreadableFile) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run the binary as another user";
  box.WriteSettings({});
  fs::permissions(box.Path("bin/app.ini"), fs::perms::none);
  const RunResult run = box.Run({}, withoutSettings());
  EXPECT_EQ(maskEntryTime(settingsPart(run.err)),
            entry("\"Fail to parse 'app.ini': open " + bin() + "/app.ini: permission denied\""));
}

TEST_F(Settings, TerminalGetsTheColouredLayout) {
  const RunResult run = box.Run({}, withoutSettings({.stderr_on_pty = true}));
  // The terminal shows each line feed as carriage return and line feed.
  EXPECT_EQ(settingsPart(run.err), "\x1b[31mERRO\x1b[0m[0000] Fail to parse 'app.ini': open " +
                                       bin() + "/app.ini: no such file or directory \r\n");
}

TEST_F(Settings, ReadsTheFileBesideTheLinkTarget) {
  box.WriteSettings({});
  // A broken app.ini beside the link would be reported if it were read.
  box.WriteFile("elsewhere/app.ini", "broken\n");
  fs::create_symlink(box.Binary(), box.Path("elsewhere/kestrin"));
  const RunResult run = box.Run({"via-link"}, {.program = box.Path("elsewhere/kestrin")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, UnknownMode("via-link") + "\n");
  EXPECT_THAT(Entries(box.LogLines()),
              ElementsAre("INFO [via-link]", UnknownModeEntry("via-link")));
}

TEST_F(Settings, WithoutTheExecutablePathReadsTheWorkingDirectory) {
  // An empty /proc, in a mount namespace of the run's own, hides /proc/self/exe.
  if (!RunningAsRoot() || !fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root and unshare to hide /proc";
  }
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer runtime of the binary cannot start without /proc";
#endif
  box.WriteFile("work/app.ini", "[app]\nLogSavePath = " + box.Path("log").string() + "\n");
  const RunResult run =
      box.Run({"--mount", "sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" from-work",
               box.Binary().string()},
              {.cwd = box.Path("work"), .program = "/usr/bin/unshare"});
  if (run.err.starts_with("unshare:") || run.err.starts_with("mount:")) {
    GTEST_SKIP() << "no mount namespace here: " << run.err;
  }
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(maskEntryTime(run.err),
            entry("\"readlink /proc/self/exe: no such file or directory\"") +
                UnknownMode("from-work") + "\n");
  EXPECT_THAT(Entries(box.LogLines()),
              ElementsAre("INFO [from-work]", UnknownModeEntry("from-work")));
}

TEST_F(Settings, LogSavePathDecidesWhereTheLogGoes) {
  const struct {
    std::string ini;
    std::string log_dir;  // relative to the sandbox, which is the working directory
  } cases[] = {
      {"[app]\nLogSavePath = relative dir\n", "relative dir"},
      {"[app]\nLogSavePath = \"quoted\" ; comment\n", "quoted"},
      {"\xEF\xBB\xBF[app]\r\nLogSavePath = crlf\r\n", "crlf"},
      {"root = " + box.Dir().string() + "\n[app]\nLogSavePath = %(root)s/from-default\n",
       "from-default"},
      {"[app]\nLogSavePath = first\n[other]\nLogSavePath = other\n[app]\nLogSavePath = again\n",
       "again"},
      {"[App]\nLogSavePath = not-this\n[app]\nlogsavepath = nor-this\nLogSavePath = this\n",
       "this"},
  };
  for (const auto& c : cases) {
    const fs::path dir = box.Dir() / c.log_dir;
    box.WriteIni(c.ini);
    const RunResult run = box.Run({"case"});
    EXPECT_EQ(run.status, 0) << c.ini;
    EXPECT_EQ(run.err, UnknownMode("case") + "\n") << c.ini;
    EXPECT_THAT(Entries(box.LogLines("UTC", dir.string())),
                ElementsAre("INFO [case]", UnknownModeEntry("case")))
        << c.ini;
    fs::remove(dir / Sandbox::LogFileName());
  }
}

TEST_F(Settings, RunsEndingAtTheFlagsReadNoFile) {
  box.WriteIni("[app]\nno delimiter\n");
  const std::pair<std::string, std::string> cases[] = {
      {"-v", ""},
      {"-h", "Usage: kestrin MODE ARGUMENTS...\n"},
      {"-x", "flag provided but not defined: -x\nUsage: kestrin MODE ARGUMENTS...\n"},
  };
  for (const auto& [flag, err] : cases) {
    const RunResult run = box.Run({flag});
    // The usage text, and not a word of the settings.
    EXPECT_EQ(run.err.substr(0, err.size()), err) << flag;
    EXPECT_EQ(run.err.find("app.ini"), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace kestrin::testing
