// Making the log directory and opening the day's file, in a temporary tree.
#include "logging/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrin::logging {
namespace {

namespace fs = std::filesystem;

// Every call through mustOpen passes this one name, so the tests find the file by it without
// reading any clock.
const std::string kName = "kestrin_20240105.log";
// One element longer than any file system allows, so that making it fails
// whoever runs the test.
const std::string kTooLong(300, 'x');

// Gives the permission and special bits of `path`. When stat fails it gives 07777, which no case
// expects, so a missing file fails the comparison instead of matching something.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so `templ` then names the fresh directory; each test
    // gets its own tree and fails at once if the tree cannot be made.
    std::string templ = (fs::temp_directory_path() / "kestrin-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // Descriptors are closed before the tree is removed; a removal error is caught in `ec` and
    // ignored.
    for (int fd : opened) ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Keeps the descriptor for closing; the program itself never closes it.
  std::expected<int, kestrin::Error> mustOpen(const std::string& filePath) {
    auto fd = MustOpen(kName, filePath);
    if (fd) opened.push_back(*fd);
    return fd;
  }
  void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Has no trailing slash, so `dir + "/x"` joins with a single slash.
  std::string dir;
  std::vector<int> opened;
};

TEST_F(LogFile, MakesTheMissingTreeWithBitsLessTheUmask) {
  // The umask is process-wide and is put back right after the call, before any ASSERT can end the
  // test; with 027, 0755 becomes 0750 and 0644 becomes 0640.
  const mode_t saved = ::umask(027);
  auto fd = mustOpen(dir + "/a/b/c");
  ::umask(saved);
  ASSERT_TRUE(fd) << fd.error().Message();
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(dir + sub), 0750u) << sub;
  EXPECT_EQ(modeOf(dir + "/a/b/c/" + kName), 0640u);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(LogFile, ExistingFileIsAppendedToWithItsBitsUnchanged) {
  const std::string path = dir + "/" + kName;
  writeFile(path, "earlier\n");
  // 0600 differs from what MustOpen would create, so any change to the bits would show.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto fd = mustOpen(dir);
  ASSERT_TRUE(fd) << fd.error().Message();
  // Even from the start of the file, every write lands at its end.
  ASSERT_EQ(::lseek(*fd, 0, SEEK_SET), 0);
  ASSERT_EQ(::write(*fd, "later\n", 6), 6);
  EXPECT_EQ(readAll(path), "earlier\nlater\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

// Whoever makes the day's file, every user the directory is shared with must
// be able to append to it for the rest of the day.
TEST_F(LogFile, ADayFileMadeInADirectorySharedWithAGroupIsGroupWritable) {
  struct Case {
    mode_t dirBits;
    mode_t umask;
    mode_t want;
  };
  // For example, 0644 less umask 077 is 0600, but in a set-group-ID directory the group's rw bits
  // are added back, giving 0660; 02775 with umask 002 gives 0644 plus group write, 0664.
  const Case cases[] = {
      {0755, 022, 0644},  // not shared: the umask decides, and nobody executes a log
      {0755, 077, 0600},
      {02755, 077, 0660},  // set-group-ID: the file gets the group, and may be written by it
      {0770, 077, 0660},   // group-writable
      {02775, 002, 0664},
  };
  for (const Case& c : cases) {
    // The bits and the umask are written in decimal, so each case gets its own directory; 0755
    // with 022 gives "493-18".
    const std::string logDir =
        dir + "/" + std::to_string(c.dirBits) + "-" + std::to_string(c.umask);
    // mkdir's bits are reduced by the umask and chmod's are not, so chmod sets the exact bits
    // under test.
    ASSERT_EQ(::mkdir(logDir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(logDir.c_str(), c.dirBits), 0);
    const mode_t saved = ::umask(c.umask);
    auto fd = mustOpen(logDir);
    ::umask(saved);
    ASSERT_TRUE(fd) << fd.error().Message();
    EXPECT_EQ(modeOf(logDir + "/" + kName), c.want) << std::oct << c.dirBits << " " << c.umask;
  }
}

TEST_F(LogFile, ADayFileFoundInASharedDirectoryKeepsItsBits) {
  // The group-write rule covers only files MustOpen creates; a file already there keeps its 0600.
  ASSERT_EQ(::chmod(dir.c_str(), 02770), 0);
  const std::string path = dir + "/" + kName;
  writeFile(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto fd = mustOpen(dir);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(LogFile, FailureTexts) {
  // A regular file on the path makes both opening and making beneath it fail with "not a
  // directory".
  writeFile(dir + "/plain", "");
  // A directory in the file's place makes open fail with "is a directory".
  fs::create_directories(dir + "/taken/" + kName);
  // The slash MustOpen appends shows up doubled, both in the "plain//" case and in the too-long
  // case, whose src and mkdir path both end in "//".
  const struct {
    std::string filePath;
    std::string want;
  } cases[] = {
      {dir + "/plain", "Fail to OpenFile :open " + dir + "/plain/" + kName + ": not a directory"},
      {dir + "/plain/", "Fail to OpenFile :open " + dir + "/plain//" + kName + ": not a directory"},
      {dir + "/plain/sub",
       "Fail to OpenFile :open " + dir + "/plain/sub/" + kName + ": not a directory"},
      {dir + "/taken", "Fail to OpenFile :open " + dir + "/taken/" + kName + ": is a directory"},
      {dir + "/m/" + kTooLong + "/", "file.IsNotExistMkDir src: " + dir + "/m/" + kTooLong +
                                         "//, err: mkdir " + dir + "/m/" + kTooLong +
                                         "//: file name too long"},
  };
  for (const auto& c : cases) {
    auto fd = mustOpen(c.filePath);
    ASSERT_FALSE(fd) << c.filePath;
    EXPECT_EQ(fd.error().Message(), c.want);
  }
  // Nothing was made inside the regular file's path.
  EXPECT_TRUE(fs::is_regular_file(dir + "/plain"));
}

TEST_F(LogFile, MakingStopsAtTheFirstFailureAndKeepsWhatItMade) {
  writeFile(dir + "/plain", "");
  const struct {
    std::string src;
    std::string want;
    std::vector<std::string> made;
  } cases[] = {
      {dir + "/a/b/" + kTooLong + "/c",
       "mkdir " + dir + "/a/b/" + kTooLong + ": file name too long",
       {dir + "/a", dir + "/a/b"}},
      {dir + "/plain/x/y", "mkdir " + dir + "/plain: not a directory", {}},
  };
  for (const auto& c : cases) {
    std::optional<kestrin::Error> err = MkDir(c.src);
    ASSERT_TRUE(err) << c.src;
    EXPECT_EQ(err->Message(), c.want);
    for (const std::string& made : c.made) EXPECT_TRUE(fs::is_directory(made)) << made;
  }
}

TEST_F(LogFile, DirectoriesMadeByARacingRunCountAsMade) {
  constexpr int kRounds = 20;
  constexpr int kMakers = 8;
  // Each round uses a fresh tree, r0 to r19, so every race starts with all five levels missing.
  for (int round = 0; round < kRounds; ++round) {
    const std::string src = dir + "/r" + std::to_string(round) + "/a/b/c/d/";
    std::vector<std::string> failures(kMakers);
    // The latch releases all eight makers together, so they are likely to find a directory that
    // another thread made between its check and its mkdir.
    std::latch start(kMakers);
    std::vector<std::thread> makers;
    for (int i = 0; i < kMakers; ++i) {
      makers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own slot, so no two threads write the same string; an empty
        // slot means success.
        if (auto err = MkDir(src)) failures[i] = err->Message();
      });
    }
    for (std::thread& maker : makers) maker.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
    EXPECT_TRUE(fs::is_directory(src));
  }
}

}  // namespace
}  // namespace kestrin::logging
