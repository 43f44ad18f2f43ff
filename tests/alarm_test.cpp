// The alarm mode through the built binary: the record it appends to the trap
// file and the entries it logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "fifo.h"
#include "sandbox.h"

namespace kestrin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// Each record opens with this 19-character stamp; recordWithoutTime depends on that length.
const char kTime[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

// Lower-case hex, high nibble first, two digits per byte, in the form the alarm's hex arguments
// take: "Hi" gives "4869".
std::string hexOf(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return hex;
}

class Alarm : public ::testing::Test {
 protected:
  // Each test starts with an empty trap file and settings that name it by absolute path. Tests
  // that need another trap file rewrite the settings.
  void SetUp() override {
    box.WriteFile("traps", "");
    box.WriteSettings({{"TrapFile", box.Path("traps").string()}});
  }

  // The record appended by the last run, without its time stamp.
  std::string recordWithoutTime() const {
    std::string traps = box.ReadFile("traps");
    // Drops the 19-character stamp. Text shorter than that comes back whole, so a missing record
    // shows up as a failed comparison instead of an out_of_range throw from substr.
    return traps.size() < 19 ? traps : traps.substr(19);
  }

  Sandbox box;
};

// The line already in the file stays in front, so the run appends rather than truncates. Its three
// hex arguments come back as the bracketed fields in order.
TEST_F(Alarm, AppendsOneRecordLine) {
  box.WriteFile("traps", "earlier line\n");
  RunResult run =
      box.Run({"alarm", "10.0.0.7", "6e6f64652d61", "4c696e6b20646f776e", "706f72742033"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(box.ReadFile("traps"),
              MatchesRegex(std::string("earlier line\n") + kTime +
                           " ZBXTRAP 10\\.0\\.0\\.7 \\[node-a\\]\\[Link down\\]\\[port 3\\]\n"));
  // When everything decodes, the run logs only its mode and the address.
  EXPECT_THAT(Entries(box.LogLines()), ElementsAre("INFO [alarm]", "INFO [10.0.0.7]"));
}

// Blanks between byte pairs and either letter case are accepted, and an empty or all-blank text
// gives an empty field. Bytes that are not UTF-8 are written raw. A text that fails to decode is
// written as passed, and its failure adds a DEBUG and an ERROR entry.
TEST_F(Alarm, DecodesEachTextOrKeepsItAsPassed) {
  struct Case {
    std::string arg;
    std::string field;  // as it stands in the record
    std::string error;  // the decoder's error, when decoding fails
  };
  const Case cases[] = {
      {"48 65 6C 6C 6F", "Hello", ""},
      {"48656c6c6f", "Hello", ""},
      {"48 65 6c 6C 6f", "Hello", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"5b5d", "[]", ""},
      {"fffe41",
       "\xff\xfe"
       "A",
       ""},  // not UTF-8: written as it is
      {"486", "486", "hex: odd length hex string"},
      {"48 6", "48 6", "hex: odd length hex string"},
      {"4g", "4g", "hex: invalid byte: U+0067 'g'"},
      {"0x48", "0x48", "hex: invalid byte: U+0078 'x'"},
      {"48\t65", "48\t65", "hex: invalid byte: U+0009"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad", "hex: invalid byte: U+00E4 '\xc3\xa4'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // Both files are emptied on each pass, so the record and entries checked belong to this case
    // alone.
    box.WriteFile("traps", "");
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    // Only the message argument varies; 41 and 42 fix the host and detail fields as A and B.
    RunResult run = box.Run({"alarm", "addr", "41", c.arg, "42"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(recordWithoutTime(), " ZBXTRAP addr [A][" + c.field + "][B]\n");
    std::vector<std::string> expected = {"INFO [alarm]", "INFO [addr]"};
    if (!c.error.empty()) {
      expected.push_back("DEBUG [string is: " + c.arg + "]");
      expected.push_back("ERROR [解码错误: " + c.error + "]");
    }
    EXPECT_THAT(Entries(box.LogLines()), ElementsAreArray(expected));
  }
}

TEST_F(Alarm, DecodesInOrderAndLogsEveryFailure) {
  // The address is not decoded: blanks and brackets go in as passed. Arguments after the fourth
  // are ignored. Each failure is logged in argument order.
  RunResult run = box.Run({"alarm", " [a] b ", "zz", "41", "4", "extra", "args"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(recordWithoutTime(), " ZBXTRAP  [a] b  [zz][A][4]\n");
  EXPECT_THAT(Entries(box.LogLines()),
              ElementsAre("INFO [alarm]", "INFO [ [a] b ]", "DEBUG [string is: zz]",
                          "ERROR [解码错误: hex: invalid byte: U+007A 'z']", "DEBUG [string is: 4]",
                          "ERROR [解码错误: hex: odd length hex string]"));
}

TEST_F(Alarm, StampsTheLocalTime) {
  // The two stamps are apart by eight hours and by the whole seconds the
  // runs took, which on a loaded machine can be several.
  const auto began = std::chrono::steady_clock::now();
  // The same run under two zones. Asia/Shanghai is eight hours ahead of UTC with no daylight
  // saving, so its stamp should be eight hours later.
  RunResult utc = box.Run({"alarm", "a", "", "", ""}, {.tz = "UTC"});
  RunResult shanghai = box.Run({"alarm", "a", "", "", ""}, {.tz = "Asia/Shanghai"});
  // Rounded up to whole seconds because the stamps only have second resolution.
  const auto took =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(utc.status, 0);
  ASSERT_EQ(shanghai.status, 0);
  std::vector<std::string> lines = SplitLines(box.ReadFile("traps"));
  ASSERT_EQ(lines.size(), 2u);
  // Offsets 11, 14 and 17 are the hour, minute and second in the stamp.
  auto seconds_of_day = [](const std::string& line) {
    return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
           std::stoi(line.substr(17, 2));
  };
  // Adding 86400 before the modulo keeps the difference in 0..86399 across midnight. UTC 20:00:00
  // and Shanghai 04:00:01 give (14401 - 72000 + 86400) % 86400 = 28801.
  int difference = (seconds_of_day(lines[1]) - seconds_of_day(lines[0]) + 86400) % 86400;
  EXPECT_GE(difference, 8 * 3600);
  EXPECT_LE(difference, 8 * 3600 + static_cast<int>(took.count()));
}

TEST_F(Alarm, ATrapFileThatCannotBeOpenedIsLoggedNotCreated) {
  // Writing dir/x leaves a directory named dir to use as a trap file.
  box.WriteFile("dir/x", "");
  const std::pair<std::string, std::string> cases[] = {
      {box.Path("missing").string(), "no such file or directory"},
      {"", "no such file or directory"},
      {box.Path("dir").string(), "is a directory"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    box.WriteSettings({{"TrapFile", path.empty() ? "" : path}});
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    RunResult run = box.Run({"alarm", "a", "41", "42", "43"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(Entries(box.LogLines()),
                ElementsAre("INFO [alarm]", "INFO [a]",
                            "ERROR [文件打开失败 open " + path + ": " + reason + "]"));
  }
  // A missing trap file is reported, never created.
  EXPECT_FALSE(box.Exists("missing"));
}

// Rotation renames the trap file and then creates it anew: an alarm that
// finds it missing waits for it, for about a second at most.
TEST_F(Alarm, AMissingTrapFileIsWaitedForBriefly) {
  box.WriteSettings({{"TrapFile", box.Path("rotated").string()}});
  // The file comes once the run has logged its address, which it does before
  // it opens the trap file.
  std::thread creator([&] {
    // The ten-second limit keeps the helper from waiting forever if the run never logs. The extra
    // 100 ms has the alarm already waiting when the file appears.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Entries(box.LogLines()).size() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    box.WriteFile("rotated", "");
  });
  RunResult run = box.Run({"alarm", "a", "41", "42", "43"});
  // Joined first, so the helper's file is in place before the record is read back.
  creator.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(box.ReadFile("rotated"),
              MatchesRegex(std::string(kTime) + " ZBXTRAP a \\[A\\]\\[B\\]\\[C\\]\n"));
  EXPECT_THAT(Entries(box.LogLines()), ElementsAre("INFO [alarm]", "INFO [a]"));

  // One that stays away gives up after about a second.
  box.WriteSettings({{"TrapFile", box.Path("gone").string()}});
  // The log is emptied so the entries checked belong to the second run alone.
  box.WriteFile("log/" + Sandbox::LogFileName(), "");
  const auto second = std::chrono::steady_clock::now();
  run = box.Run({"alarm", "a", "41", "42", "43"});
  const auto waited = std::chrono::steady_clock::now() - second;
  // 950 ms leaves room for timer slack around the one-second wait; the ten-second ceiling only
  // catches a run that hangs.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_THAT(Entries(box.LogLines()),
              ElementsAre("INFO [alarm]", "INFO [a]",
                          "ERROR [文件打开失败 open " + box.Path("gone").string() +
                              ": no such file or directory]"));
  // Even after the wait, the run does not create the file.
  EXPECT_FALSE(box.Exists("gone"));
}

TEST_F(Alarm, ARelativeTrapFileIsTakenFromTheWorkingDirectory) {
  // A relative TrapFile resolves against the run's working directory, not the settings' or the
  // sandbox's; the sandbox's own traps stays empty.
  box.WriteSettings({{"TrapFile", "traps"}});
  box.WriteFile("work/traps", "");
  RunResult run = box.Run({"alarm", "a", "41", "42", "43"}, {.cwd = box.Path("work")});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(box.ReadFile("work/traps"), MatchesRegex(std::string(kTime) + " ZBXTRAP a .*\n"));
  EXPECT_EQ(box.ReadFile("traps"), "");
}

TEST_F(Alarm, ATrapFileThatMayNotBeWrittenIsLogged) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
  ::chmod(box.Path("traps").c_str(), 0644);
  // "x" is not a mode, so this run only creates the log as root and adds INFO [x] and the
  // unknown-mode entry. The chmods then let uid 65534 append to the log.
  box.Run({"x"});  // makes the log as root; the other user may then write to it
  ::chmod(box.Path("log").c_str(), 0777);
  ::chmod(box.Path("log/" + Sandbox::LogFileName()).c_str(), 0666);
  // Uid 65534 may not write the root-owned file with mode 0644, so the open fails with permission
  // denied and nothing is appended.
  RunResult run = box.Run({"alarm", "a", "41", "42", "43"}, {.uid = 65534});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(Entries(box.LogLines()),
              ElementsAre("INFO [x]", UnknownModeEntry("x"), "INFO [alarm]", "INFO [a]",
                          "ERROR [文件打开失败 open " + box.Path("traps").string() +
                              ": permission denied]"));
  EXPECT_EQ(box.ReadFile("traps"), "");
}

TEST_F(Alarm, AFailedWriteIsLogged) {
  // /dev/full opens but every write fails with ENOSPC, so the failure is logged as a write error,
  // not an open error.
  box.WriteSettings({{"TrapFile", "/dev/full"}});
  RunResult run = box.Run({"alarm", "a", "41", "42", "43"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(Entries(box.LogLines()),
              ElementsAre("INFO [alarm]", "INFO [a]",
                          "ERROR [文件写入失败 write /dev/full: no space left on device]"));
}

TEST_F(Alarm, ARecordNeverGluesToATornOne) {
  // The last record lacks its line feed, as if a writer stopped partway.
  const std::string torn = "2024/01/05 10:11:12 ZBXTRAP 10.0.0.7 [node-a][Link down][por";
  box.WriteFile("traps", torn);
  RunResult run = box.Run({"alarm", "10.0.0.8", "41", "42", "43"});
  EXPECT_EQ(run.status, 0);
  const std::string traps = box.ReadFile("traps");
  // The run first ends the torn line with a line feed, so the new record starts a line of its own.
  ASSERT_TRUE(traps.starts_with(torn + "\n")) << traps;
  EXPECT_THAT(traps.substr(torn.size() + 1),
              MatchesRegex(std::string(kTime) + " ZBXTRAP 10\\.0\\.0\\.8 \\[A\\]\\[B\\]\\[C\\]\n"));
  EXPECT_THAT(Entries(box.LogLines()), ElementsAre("INFO [alarm]", "INFO [10.0.0.8]"));
}

TEST_F(Alarm, ACallerThatMayOnlyAppendStillAppends) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run as another user";
  // Written by everyone, read by nobody but root: the end of the file cannot
  // be looked at, and the record goes where it always went.
  box.WriteFile("traps", "torn");
  ::chmod(box.Path("traps").c_str(), 0602);
  box.Run({"x"});
  ::chmod(box.Path("log").c_str(), 0777);
  ::chmod(box.Path("log/" + Sandbox::LogFileName()).c_str(), 0666);
  RunResult run = box.Run({"alarm", "a", "41", "42", "43"}, {.uid = 65534});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(Entries(box.LogLines()),
              ElementsAre("INFO [x]", UnknownModeEntry("x"), "INFO [alarm]", "INFO [a]"));
  // Unlike the torn case above, no line feed is added: with the last byte unreadable, the record
  // follows "torn" directly.
  EXPECT_THAT(box.ReadFile("traps"),
              MatchesRegex(std::string("torn") + kTime + " ZBXTRAP a \\[A\\]\\[B\\]\\[C\\]\n"));
}

TEST_F(Alarm, TrapFilesThatWouldBlockAreRefusedAtOnce) {
  // Opening a FIFO with no reader for writing would block. The run must refuse it, directly or
  // through the symlink, within Fifo::kPrompt.
  const Fifo fifo(box.Path("fifo"));
  const BoundSocket sock(box.Path("sock"));
  std::filesystem::create_symlink("fifo", box.Path("to-fifo"));

  const std::pair<std::string, std::string> cases[] = {
      {"fifo", "is a named pipe"},
      {"to-fifo", "is a named pipe"},
      {"sock", "is a socket"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const std::string path = box.Path(name).string();
    box.WriteSettings({{"TrapFile", path}});
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    const auto start = std::chrono::steady_clock::now();
    RunResult run = box.Run({"alarm", "a", "41", "42", "43"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, Fifo::kPrompt);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(Entries(box.LogLines()),
                ElementsAre("INFO [alarm]", "INFO [a]",
                            "ERROR [文件打开失败 open " + path + ": " + reason + "]"));
  }

  // Character devices are files as good as any.
  box.WriteSettings({{"TrapFile", "/dev/null"}});
  box.WriteFile("log/" + Sandbox::LogFileName(), "");
  RunResult run = box.Run({"alarm", "a", "41", "42", "43"});
  EXPECT_EQ(run.status, 0);
  // /dev/null is accepted, and the run logs no error.
  EXPECT_THAT(Entries(box.LogLines()), ElementsAre("INFO [alarm]", "INFO [a]"));
}

TEST_F(Alarm, LinksOfOtherUsersAreNotFollowed) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to own files as another user";
  namespace fs = std::filesystem;
  // The trap directory belongs to another user, who may put links in it; the
  // files outside it must stay as they are.
  fs::create_directories(box.Path("theirs"));
  // The directory and the file own inside it belong to uid 65534, who could place links there.
  ASSERT_EQ(::chown(box.Path("theirs").c_str(), 65534, 65534), 0);
  box.WriteFile("outside", "keep\n");
  box.WriteFile("theirs/own", "");
  ASSERT_EQ(::chown(box.Path("theirs/own").c_str(), 65534, 65534), 0);
  // lchown changes the owner of the link itself, not its target.
  const auto plant = [&](const std::string& target, const std::string& name, uid_t owner) {
    fs::create_symlink(target, box.Path(name));
    ASSERT_EQ(::lchown(box.Path(name).c_str(), owner, owner), 0);
  };
  // planted is 65534's link to outside. root-to-planted is root's link whose chain passes through
  // planted. by-root is root's own link to outside. by-runner is 65534's link to its own file.
  plant(box.Path("outside").string(), "theirs/planted", 65534);
  plant("planted", "theirs/root-to-planted", 0);  // each link on the way counts
  plant(box.Path("outside").string(), "theirs/by-root", 0);
  plant("own", "theirs/by-runner", 65534);

  box.Run({"x"});  // makes the log as root, for the run as the other user
  ::chmod(box.Path("log").c_str(), 0777);
  ::chmod(box.Path("log/" + Sandbox::LogFileName()).c_str(), 0666);
  // The error names the refused link as the run met it: the full path when it was the trap file
  // itself, or the link's relative text when reached through another link.
  const struct {
    std::string name;
    std::optional<unsigned> uid;
    std::string refused;  // the link named in the error; empty when the run appends
  } cases[] = {
      {"theirs/planted", std::nullopt, box.Path("theirs/planted").string()},
      {"theirs/root-to-planted", std::nullopt, "planted"},
      {"theirs/by-root", std::nullopt, ""},
      {"theirs/by-runner", 65534, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.uid ? " as 65534" : " as root"));
    const std::string path = box.Path(c.name).string();
    box.WriteSettings({{"TrapFile", path}});
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    // With no uid the run stays root. by-runner is run as 65534, whose own link is followed.
    RunResult run = box.Run({"alarm", "a", "41", "42", "43"}, {.uid = c.uid});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> entries = {"INFO [alarm]", "INFO [a]"};
    if (!c.refused.empty()) {
      entries.push_back("ERROR [文件打开失败 open " + path + ": symbolic link " + c.refused +
                        " is owned by uid 65534, neither root nor the running user]");
    }
    EXPECT_THAT(Entries(box.LogLines()), ElementsAreArray(entries));
  }
  // The other user's own file got the run as that user; the file outside got
  // the run through root's link and nothing else.
  EXPECT_THAT(box.ReadFile("outside"),
              MatchesRegex(std::string("keep\n") + kTime + " ZBXTRAP a \\[A\\]\\[B\\]\\[C\\]\n"));
  // Only the by-runner run wrote to own.
  EXPECT_EQ(SplitLines(box.ReadFile("theirs/own")).size(), 1u);
}

TEST_F(Alarm, MissingArgumentsAreLoggedAndNothingIsAppended) {
  // The error lists, in order, the names of the arguments still missing. The address is logged
  // whenever it was given.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"alarm"},
       {"INFO [alarm]", "ERROR [missing alarm arguments: [ADDRESS HOSTHEX MESSAGEHEX DETAILHEX]]"}},
      {{"alarm", "1.2.3.4", "41"},
       {"INFO [alarm]", "INFO [1.2.3.4]",
        "ERROR [missing alarm arguments: [MESSAGEHEX DETAILHEX]]"}},
      {{"alarm", "1.2.3.4", "41", "42"},
       {"INFO [alarm]", "INFO [1.2.3.4]", "ERROR [missing alarm arguments: [DETAILHEX]]"}},
  };
  for (const auto& [args, entries] : cases) {
    SCOPED_TRACE(args.size());
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    RunResult run = box.Run(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(Entries(box.LogLines()), ElementsAreArray(entries));
  }
  // No case appends anything.
  EXPECT_EQ(box.ReadFile("traps"), "");
}

TEST_F(Alarm, RefusesFieldsThatWouldForgeARecord) {
  // Each case puts ZBXTRAP into a different field, and the error names every field that holds it.
  // In the third case the message is not hex and stands as passed, while the detail decodes to the
  // same word.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"1.2.3.4 ZBXTRAP 6.6.6.6", "41", "42", "43"}, "[address]"},
      {{"1.2.3.4", hexOf("x\n2024/01/01 00:00:00 ZBXTRAP 6.6.6.6 y"), "42", "43"}, "[host]"},
      // A text that fails to decode stands as passed, and is checked as such.
      {{"1.2.3.4", "41", "ZBXTRAP", hexOf("ZBXTRAP")}, "[message detail]"},
  };
  for (const auto& [args, fields] : cases) {
    SCOPED_TRACE(fields);
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    std::vector<std::string> all = {"alarm"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult run = box.Run(all);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> entries = Entries(box.LogLines());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "ERROR [trap refused, ZBXTRAP in: " + fields + "]");
  }
  // Every refused record left the trap file untouched.
  EXPECT_EQ(box.ReadFile("traps"), "");

  // Line feeds alone stay inside the record, which the reader keeps whole.
  box.Run({"alarm", "1.2.3.4", "41", hexOf("line one\nline two"), "43"});
  EXPECT_EQ(recordWithoutTime(), " ZBXTRAP 1.2.3.4 [A][line one\nline two][C]\n");
}

TEST_F(Alarm, NulBytesAreWrittenAsTheirSymbolWithAWarning) {
  // U+2400 in UTF-8, written wherever a decoded field holds a NUL byte.
  const std::string nul = "\xE2\x90\x80";  // U+2400
  const struct {
    std::vector<std::string> args;
    std::string record;  // without the time stamp
    std::string fields;  // those the warning names; empty for no warning
  } cases[] = {
      {{"1.2.3.4", "00", "41", "410042"},
       " ZBXTRAP 1.2.3.4 [" + nul + "][A][A" + nul + "B]\n",
       "[host detail]"},
      {{"1.2.3.4", "41", "0000 00", "42"},
       " ZBXTRAP 1.2.3.4 [A][" + nul + nul + nul + "][B]\n",
       "[message]"},
      // A text that does not decode stands as passed: no NUL can come of it.
      {{"1.2.3.4", "41", "0", "42"}, " ZBXTRAP 1.2.3.4 [A][0][B]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    box.WriteFile("traps", "");
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    std::vector<std::string> all = {"alarm"};
    all.insert(all.end(), c.args.begin(), c.args.end());
    RunResult run = box.Run(all);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(recordWithoutTime(), c.record);
    // No raw NUL byte ever reaches the trap file.
    EXPECT_EQ(box.ReadFile("traps").find('\0'), std::string::npos);
    std::vector<std::string> entries = Entries(box.LogLines());
    const std::string warning = "WARN [NUL written as U+2400 in: " + c.fields + "]";
    // One warning per run at most, and none when no field held a NUL.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), warning), c.fields.empty() ? 0 : 1);
  }
}

TEST_F(Alarm, RecordsTheServerMayNotStoreWholeAreWrittenWithAWarning) {
  // 36 bytes of time, marker, brackets and line feed, and the four fields.
  const std::string tooLong =
      "WARN [record of 65536 bytes, over the 65535 the server reads whole: it may store it cut]";
  const std::string noAddress =
      "WARN [empty address: the server takes the text for the address and matches no host]";
  const struct {
    std::string address;
    std::size_t detail;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a", 32748, {}},
      {"a", 32749, {tooLong}},
      {"", 32750, {noAddress, tooLong}},
      {"", 10, {noAddress}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + std::to_string(c.detail));
    box.WriteFile("traps", "");
    box.WriteFile("log/" + Sandbox::LogFileName(), "");
    const std::string message(32749, 'm');
    const std::string detail(c.detail, 'd');
    RunResult run = box.Run({"alarm", c.address, "41", hexOf(message), hexOf(detail)});
    EXPECT_EQ(run.status, 0);
    // A warned record is still written in full.
    EXPECT_EQ(recordWithoutTime(),
              " ZBXTRAP " + c.address + " [A][" + message + "][" + detail + "]\n");
    std::vector<std::string> entries = {"INFO [alarm]", "INFO [" + c.address + "]"};
    entries.insert(entries.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_THAT(Entries(box.LogLines()), ElementsAreArray(entries));
  }
}

TEST_F(Alarm, ConcurrentLongRecordsStayWhole) {
  constexpr int kRuns = 24;
  // Twenty-four runs append at once, each with a detail of one letter.
  constexpr std::size_t kDetail = 20000;  // well over one page per record
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([this, i] {
      std::string detail(kDetail, static_cast<char>('a' + i));
      box.Run({"alarm", "run" + std::to_string(i), "41", "42", hexOf(detail)});
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> lines = SplitLines(box.ReadFile("traps"));
  // Exactly one line per run: none split or merged.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRuns));
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        line, match,
        std::regex(std::string(kTime) + " ZBXTRAP (run[0-9]+) \\[A\\]\\[B\\]\\[([a-z]+)\\]")))
        << line.substr(0, 80);
    // The run index follows the three-letter "run" prefix. The detail must be all that run's
    // letter, 'a' + i, so interleaved writes would show a foreign letter.
    int i = std::stoi(match[1].str().substr(3));
    EXPECT_EQ(match[2].str(), std::string(kDetail, static_cast<char>('a' + i)));
    seen.insert(match[1].str());
  }
  // Every run's record is present once.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRuns));
}

}  // namespace
}  // namespace kestrin::testing
