// The daily log as a caller sees it: where the file goes, the line a run
// prints when it cannot open it, and the entry lines themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fifo.h"
#include "receiver.h"
#include "sandbox.h"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

const char kStamp[] = R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}))";

// The error text of the fatal line, or a note on what standard error held.
std::string fatalText(const RunResult& run) {
  static const std::regex line(std::string(kStamp) + R"( logging\.Setup err: ([^\n]*)\n)");
  std::smatch match;
  if (!std::regex_match(run.err, match, line)) return "<not one fatal line: " + run.err + ">";
  return match[2].str();
}

// Seconds since the epoch of a "YYYY/MM/DD HH:MM:SS" stamp read as UTC.
std::time_t stampAsUtc(const std::string& stamp) {
  std::tm tm{};
  if (strptime(stamp.c_str(), "%Y/%m/%d %H:%M:%S", &tm) == nullptr) return -1;
  return timegm(&tm);
}

mode_t modeOf(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class Log : public ::testing::Test {
 protected:
  void useLogDir(const std::string& logSavePath) {
    box.WriteSettings({{"LogSavePath", logSavePath}});
  }

  // Runs without a mode and expects the run to end at the log's setup.
  std::string fatal(const RunOptions& options = {}) {
    RunResult run = box.Run({}, options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    return fatalText(run);
  }

  Sandbox box;
  const std::string name = Sandbox::LogFileName();
};

TEST_F(Log, UnusableDirectoryEndsTheRunWithStatus1) {
  box.WriteFile("plain", "");
  fs::create_directories(box.Path("taken") / name);
  const std::string plain = box.Path("plain").string();
  const std::string taken = box.Path("taken").string();
  const struct {
    std::string logSavePath;
    std::string want;
  } cases[] = {
      {plain, "Fail to OpenFile :open " + plain + "/" + name + ": not a directory"},
      {plain + "/", "Fail to OpenFile :open " + plain + "//" + name + ": not a directory"},
      {plain + "/sub/dir",
       "Fail to OpenFile :open " + plain + "/sub/dir/" + name + ": not a directory"},
      {taken, "Fail to OpenFile :open " + taken + "/" + name + ": is a directory"},
  };
  for (const auto& c : cases) {
    useLogDir(c.logSavePath);
    EXPECT_EQ(fatal(), c.want) << c.logSavePath;
  }
  EXPECT_TRUE(fs::is_regular_file(box.Path("plain")));
}

TEST_F(Log, UnreachableDirectoryEndsAnUnprivilegedRun) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run the binary as another user";
  // Root owns these, so user 65534 may only read and search them.
  fs::create_directories(box.Path("shut"));
  fs::create_directories(box.Path("locked/log"));
  fs::permissions(box.Path("locked"), fs::perms::owner_all);
  const std::string shut = box.Path("shut").string();
  const std::string locked = box.Path("locked").string();
  const struct {
    std::string logSavePath;
    std::string want;
  } cases[] = {
      {shut, "Fail to OpenFile :open " + shut + "/" + name + ": permission denied"},
      {shut + "/new/deeper", "file.IsNotExistMkDir src: " + shut + "/new/deeper/, err: mkdir " +
                                 shut + "/new: permission denied"},
      {locked + "/log", "file.CheckPermission Permission denied src: " + locked + "/log/"},
      {locked + "/missing", "file.CheckPermission Permission denied src: " + locked + "/missing/"},
      // An empty setting puts the file in the root directory.
      {"", "Fail to OpenFile :open /" + name + ": permission denied"},
  };
  for (const auto& c : cases) {
    useLogDir(c.logSavePath);
    EXPECT_EQ(fatal({.uid = 65534}), c.want) << c.logSavePath;
  }
  EXPECT_FALSE(fs::exists(box.Path("shut/new")));
}

TEST_F(Log, TheFirstEntryNeverGluesToATornOne) {
  useLogDir(box.Path("log").string());
  box.WriteFile("log/" + name, "[INFO][kestrin.cpp:57]2024/01/05 10:11:12 [cut sh");
  ASSERT_EQ(box.Run({"after"}).status, 0);
  ASSERT_EQ(box.Run({"again"}).status, 0);
  EXPECT_THAT(Entries(box.LogLines()),
              ElementsAre("INFO [cut sh", "INFO [after]", UnknownModeEntry("after"), "INFO [again]",
                          UnknownModeEntry("again")));
}

TEST_F(Log, LinksAndFilesThatWouldBlockAreRefusedAtOnce) {
  const fs::path dir = box.Path("log");
  fs::create_directories(dir);
  useLogDir(dir.string());
  const std::string path = (dir / name).string();
  box.WriteFile("elsewhere", "keep\n");
  const auto start = std::chrono::steady_clock::now();
  {
    // The long entry of a mode argument would fill a FIFO and stall there.
    const Fifo fifo(dir / name);
    RunResult run = box.Run({std::string(100000, 'x')});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(fatalText(run), "Fail to OpenFile :open " + path + ": is a named pipe");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, Fifo::kPrompt);
  fs::remove(dir / name);

  {
    const BoundSocket sock(dir / name);
    EXPECT_EQ(fatal(), "Fail to OpenFile :open " + path + ": is a socket");
  }
  fs::remove(dir / name);

  // Whoever made it, a link in the file's place is not followed, and the file
  // it names is neither written nor created.
  for (const fs::path& target : {box.Path("elsewhere"), box.Path("created")}) {
    fs::create_symlink(target, dir / name);
    EXPECT_EQ(fatal(), "Fail to OpenFile :open " + path + ": is a symbolic link") << target;
    fs::remove(dir / name);
  }
  EXPECT_EQ(box.ReadFile("elsewhere"), "keep\n");
  EXPECT_FALSE(box.Exists("created"));
}

TEST_F(Log, RootWritesNothingOutsideADirectoryOfAnotherUser) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to own files as another user";
  // The log directory belongs to another user, who links the day's name to a
  // file elsewhere, existing or not, and hopes for an entry with line feeds
  // in it written there by root.
  const fs::path dir = box.Path("theirs");
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  useLogDir(dir.string());
  box.WriteFile("crontab", "");
  for (const fs::path& target : {box.Path("crontab"), box.Path("cron.d/new")}) {
    fs::create_symlink(target, dir / name);
    ASSERT_EQ(::lchown((dir / name).c_str(), 65534, 65534), 0);
    EXPECT_EQ(fatal(), "Fail to OpenFile :open " + (dir / name).string() + ": is a symbolic link");
    RunResult run = box.Run({"alarm", "x\n* * * * * root id\n", "41", "42", "43"});
    EXPECT_EQ(run.status, 1);
    fs::remove(dir / name);
  }
  EXPECT_EQ(box.ReadFile("crontab"), "");
  EXPECT_FALSE(box.Exists("cron.d"));
}

TEST_F(Log, RelativeDirectoryIsTakenFromTheWorkingDirectory) {
  fs::create_directories(box.Path("work"));
  useLogDir("rel/logs");
  RunResult run = box.Run({}, {.cwd = box.Path("work")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(Entries(box.LogLines("UTC", box.Path("work/rel/logs").string())),
              ElementsAre("ERROR [missing mode; kestrin knows the modes alarm, monitor, check, "
                          "flush and kept]"));
  EXPECT_FALSE(box.Exists("bin/rel"));
  EXPECT_FALSE(box.Exists("rel"));
}

TEST_F(Log, MissingDirectoriesAreMadeAndTheFileAppendedTo) {
  const fs::path deep = box.Path("a/b/c/d");
  useLogDir(deep.string());
  const mode_t want = 0755 & ~currentUmask();
  for (const char* mode : {"first", "second"}) {
    RunResult run = box.Run({mode});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  for (fs::path dir = deep; dir != box.Dir(); dir = dir.parent_path()) {
    EXPECT_EQ(modeOf(dir), want) << dir;
  }
  // A log is never executable; in a group-writable directory it is group-writable.
  const mode_t wantFile = (0644 & ~currentUmask()) | ((want & S_IWGRP) != 0 ? 060 : 0);
  EXPECT_EQ(modeOf(deep / name), wantFile);
  EXPECT_THAT(Entries(box.LogLines("UTC", deep.string())),
              ElementsAre("INFO [first]", UnknownModeEntry("first"), "INFO [second]",
                          UnknownModeEntry("second")));
}

// A root run that makes the day's file in a directory shared with the callers'
// group must not lock them out of it for the rest of the day.
TEST_F(Log, ADayFileMadeByRootStaysWritableForTheGroup) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to run the binary as another user";
  const fs::path shared = box.Path("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  useLogDir(shared.string());

  const mode_t saved = ::umask(022);
  box.Run({"check"});
  ::umask(saved);
  EXPECT_EQ(modeOf(shared / name), 0664u);

  RunResult run = box.Run({"flush"}, {.uid = 65534});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(Entries(box.LogLines("UTC", shared.string())), Contains("INFO [flush]"));
}

TEST_F(Log, EntryLinesCarryLevelPositionTimeAndMessage) {
  useLogDir(box.Path("log").string());
  ASSERT_EQ(box.Run({}).status, 0);
  ASSERT_EQ(box.Run({"端口１："}).status, 0);
  const std::vector<std::string> lines = box.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string time = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  std::smatch error;
  std::smatch info;
  ASSERT_TRUE(std::regex_match(
      lines[0], error,
      std::regex(R"(\[ERROR\]\[kestrin\.cpp:([1-9]\d*)\])" + time + R"(\[missing mode; .*\])")))
      << lines[0];
  ASSERT_TRUE(std::regex_match(
      lines[1], info,
      std::regex(R"(\[INFO\]\[kestrin\.cpp:([1-9]\d*)\])" + time + "\\[端口１：\\]")))
      << lines[1];
  // Two statements, two positions.
  EXPECT_NE(error[1].str(), info[1].str());
  EXPECT_EQ(Entries({lines[2]}), std::vector<std::string>{UnknownModeEntry("端口１：")});
}

TEST_F(Log, TimesAreLocalToTheRunsZone) {
  box.WriteFile("plain", "");
  const struct {
    std::string tz;
    long offset;
  } zones[] = {
      {"UTC", 0},
      {"Asia/Shanghai", 8 * 3600},
      {"XYZ-5:30", 5 * 3600 + 1800},  // a zone given by its rule, no zone file needed
  };
  for (const auto& zone : zones) {
    if (zone.tz.find('/') != std::string::npos &&
        !fs::exists(fs::path("/usr/share/zoneinfo") / zone.tz)) {
      ADD_FAILURE() << "zone file for " << zone.tz << " is missing";
      continue;
    }
    const fs::path dir = box.Path("log-" + std::to_string(zone.offset));
    useLogDir(dir.string());
    const std::time_t before = std::time(nullptr);
    RunResult run = box.Run({}, {.tz = zone.tz});
    useLogDir(box.Path("plain").string());
    RunResult failed = box.Run({}, {.tz = zone.tz});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(failed.status, 1);

    // The file is named for the date in the run's zone.
    const std::vector<std::string> lines = box.LogLines(zone.tz, dir.string());
    ASSERT_EQ(lines.size(), 1u) << zone.tz;
    std::smatch entry;
    ASSERT_TRUE(std::regex_search(lines[0], entry, std::regex(kStamp))) << lines[0];
    std::smatch fatalLine;
    ASSERT_TRUE(std::regex_search(failed.err, fatalLine, std::regex(std::string("^") + kStamp)))
        << failed.err;
    for (const std::string& stamp : {entry[1].str(), fatalLine[1].str()}) {
      const std::time_t utc = stampAsUtc(stamp) - zone.offset;
      EXPECT_GE(utc, before) << zone.tz << " " << stamp;
      EXPECT_LE(utc, after) << zone.tz << " " << stamp;
    }
  }
}

TEST_F(Log, OverlappingRunsLeaveEveryLineWhole) {
  // The directory is missing, so the runs also race to make it.
  useLogDir(box.Path("shared/day/log").string());
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 12;
  std::vector<std::string> modes;
  for (int i = 0; i < kThreads * kRunsEach; ++i) {
    // Long enough that a line handed over in pieces would be caught torn.
    modes.push_back("run" + std::to_string(i) + "-" +
                    std::string(3000, static_cast<char>('a' + i % 26)));
  }
  std::vector<int> statuses(modes.size(), -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRunsEach; ++r) {
        const std::size_t i = static_cast<std::size_t>(t) * kRunsEach + static_cast<std::size_t>(r);
        statuses[i] = box.Run({modes[i]}).status;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(statuses, ::testing::Each(0));

  std::vector<std::string> want;
  for (const std::string& mode : modes) {
    want.push_back("INFO [" + mode + "]");
    want.push_back(UnknownModeEntry(mode));
  }
  std::vector<std::string> got = Entries(box.LogLines("UTC", box.Path("shared/day/log").string()));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  std::vector<std::string> torn;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(torn));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(torn.empty()) << torn.size() << " lines are not whole entries, the first begins "
                            << torn.front().substr(0, 120);
}

// Gives the child a mount namespace of its own and puts a full tmpfs of
// one page at `dir`: what a run meets when the filesystem of its log (and of
// its spool) has no space left. The mount lives in the child's own mount
// namespace and goes with it.
bool mountFullTmpfs(const char* dir, const char* filler) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0) return false;
  const int fd = ::open(filler, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  static const char page[4096] = {};
  while (::write(fd, page, sizeof page) > 0) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// An ERROR entry that cannot be written is not lost unheard: the run says so
// on standard error, one line for each, with the entry's text, and ends as it
// would have. A run whose log can be written is its twin, side by side.
TEST_F(Log, AnErrorEntryThatCannotBeWrittenIsToldOnStandardError) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to mount a full filesystem";
  const std::vector<std::string> args = {"monitor", "node-a", "42", "StoragePool01", "abc", "xyz"};
  const std::string port = std::to_string(ClosedPort());
  const auto settings = [&](const std::string& where) {
    box.WriteSettings({{"Host", "127.0.0.1"},
                       {"Port", port},
                       {"LogSavePath", box.Path(where + "/log").string()},
                       {"SpoolPath", box.Path(where + "/spool").string()}});
  };
  fs::create_directories(box.Path("roomy"));
  settings("roomy");
  const RunResult twin = box.Run(args);
  std::vector<std::string> errors;
  for (const std::string& entry : Entries(box.LogLines("UTC", box.Path("roomy/log").string()))) {
    if (entry.starts_with("ERROR ")) errors.push_back(entry.substr(6));
  }
  ASSERT_FALSE(errors.empty()) << "the twin run wrote no ERROR entry";

  fs::create_directories(box.Path("full"));
  settings("full");
  const std::string dir = box.Path("full").string();
  const std::string filler = box.Path("full/filler").string();
  const RunResult run =
      box.Run(args, {.in_child = [&] { return mountFullTmpfs(dir.c_str(), filler.c_str()); }});
  ASSERT_NE(run.status, 125) << "the full filesystem could not be made: " << run.err;
  EXPECT_EQ(run.status, twin.status);
  EXPECT_EQ(twin.err, "");
  const std::regex line(std::string(kStamp) + " logging: an ERROR entry could not be written to " +
                        dir + "/log/" + Sandbox::LogFileName() +
                        R"( \(no space left on device\): \[ERROR\]\[[a-z_]+\.cpp:[0-9]+\](.*))");
  std::vector<std::string> told;
  for (const std::string& text : SplitLines(run.err)) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(text, match, line)) << text;
    if (!match.empty()) told.push_back(match[2].str());
  }
  // The same entries, but where the spool was full too: "not kept" for "kept".
  ASSERT_EQ(told.size(), errors.size()) << run.err;
  for (std::size_t i = 0; i < told.size(); ++i) {
    const std::string kept = errors[i].substr(0, errors[i].find(" kept: "));
    EXPECT_TRUE(told[i].starts_with(kept)) << told[i] << "\nwhere the twin logged\n" << errors[i];
  }
  EXPECT_THAT(run.err, ::testing::HasSubstr(" not kept: "));
}

}  // namespace
}  // namespace kestrin::testing
