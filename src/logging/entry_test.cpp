// Entries as they reach the day's file: prefix with the asking statement's
// position, local date and time, message, one line feed.
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "util/clock.h"
#include "util/fake_clock.h"

namespace {
// Off by default, so writes from suite setup or the test framework's output are not counted; only
// GoesOutInOneWrite turns it on, around a single entry.
std::atomic<bool> countingWrites{false};
std::atomic<int> writeCalls{0};
}  // namespace

// Every write(2) of this test binary comes through here, so that a test can
// tell how many calls an entry takes.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  // This definition of write in the test binary is used in place of the C library's. Each call is
  // counted and then made through syscall, which does not come back into this function.
  if (countingWrites) ++writeCalls;
  return ::syscall(SYS_write, fd, data, size);
}

namespace kestrin::logging {
namespace {

namespace fs = std::filesystem;

// All tests share one log and one day file. Each test reads only the bytes added after SetUp
// recorded the file's size.
class Entry : public ::testing::Test {
 protected:
  // The log is opened once per process, as in the program.
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place, so templ becomes the name of the directory it made.
    std::string templ = (fs::temp_directory_path() / "kestrin-entry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    log = std::make_unique<Log>(clock);
    ASSERT_TRUE(log->Setup(dir + "/log"));
    // Setup made the log directory, and the day file is the only entry in it, so the last path the
    // iteration sees is that file.
    for (const auto& file : fs::directory_iterator(dir + "/log")) path = file.path().string();
    EXPECT_EQ(log->Path(), dir + "/log/" + fs::path(path).filename().string());
  }
  static void TearDownTestSuite() {
    log.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Records the file's size, so that written() skips the entries of earlier tests.
  void SetUp() override { mark = fs::file_size(path); }

  // What the file gained since the test began.
  std::string written() const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // substr(mark) keeps only what this test appended; the log only appends, so mark never exceeds
    // the size.
    return text.str().substr(mark);
  }

  // The entries written since the test began, with the date and time replaced
  // by "<time>"; the time must be well formed.
  std::vector<std::string> masked() const {
    // Matches the date and time with the blank after them. Replacing only the first match leaves
    // any such pattern inside a message untouched.
    static const std::regex header(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::istringstream in(written());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(
          std::regex_replace(line, header, "<time>", std::regex_constants::format_first_only));
    }
    return lines;
  }

  // Static inline members let SetUpTestSuite fill them once for the whole suite. The log is reset
  // in TearDownTestSuite before its directory is removed.
  static inline SystemClock clock;
  static inline std::unique_ptr<Log> log;
  static inline std::string dir;
  static inline std::string path;
  std::uintmax_t mark = 0;
};

// Builds the expected name from the local date of the current time with the pattern
// kestrin_YYYYMMDD.log.
TEST_F(Entry, FileIsNamedForTheLocalDate) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[32];
  std::strftime(name, sizeof name, "kestrin_%Y%m%d.log", &tm);
  EXPECT_EQ(fs::path(path).filename(), name);
}

TEST_F(Entry, EachCarriesThePositionOfItsOwnStatement) {
  // Each entry's position is the line of its own call, taken as line+1 to line+5, so the five
  // calls must stay on the consecutive lines below.
  const unsigned line = __LINE__;
  log->Info("first", 1);
  log->Error("second");
  log->Debug();
  // A vector argument shows as its items in brackets, separated by blanks, and the arguments are
  // joined by blanks inside the entry's outer brackets.
  log->Info(std::vector<std::string>{"a", "b"}, "continued");
  log->Warn("fifth", -5);
  const std::string at = "entry_test.cpp:";
  EXPECT_EQ(masked(), (std::vector<std::string>{
                          "[INFO][" + at + std::to_string(line + 1) + "]<time>[first 1]",
                          "[ERROR][" + at + std::to_string(line + 2) + "]<time>[second]",
                          "[DEBUG][" + at + std::to_string(line + 3) + "]<time>[]",
                          "[INFO][" + at + std::to_string(line + 4) + "]<time>[[a b] continued]",
                          "[WARN][" + at + std::to_string(line + 5) + "]<time>[fifth -5]",
                      }));
}

TEST_F(Entry, EndsWithExactlyOneLineFeed) {
  // The Write calls below pass here, so their entries show this line, while the Info call shows
  // its own line.
  const std::source_location here = std::source_location::current();
  const std::string at = "[INFO][entry_test.cpp:" + std::to_string(here.line()) + "]<time>";
  log->Info("two\nlines");
  // A message that already ends in a line feed gets no second one, and an empty message still
  // makes an entry that ends in one line feed, as the expected lines show.
  log->Write(INFO, here, "[own line feed]\n");
  log->Write(INFO, here, "");
  const std::string text = written();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The line feed inside "two\nlines" is kept, so the entry reads back as two lines.
  EXPECT_EQ(masked(),
            (std::vector<std::string>{
                "[INFO][entry_test.cpp:" + std::to_string(here.line() + 2) + "]<time>[two",
                "lines]",
                at + "[own line feed]",
                at,
            }));
}

TEST_F(Entry, GoesOutInOneWrite) {
  // A 200000-byte item inside a vector argument, with other arguments around it, must still leave
  // in a single write call.
  const std::string big(200000, 'y');
  writeCalls = 0;
  countingWrites = true;
  log->Info("big", std::vector<std::string>{big, "z"}, -1);
  countingWrites = false;
  // The whole entry lands through one write call on the file opened for appending.
  EXPECT_EQ(writeCalls, 1);
  EXPECT_EQ(masked(),
            std::vector<std::string>{"[INFO][entry_test.cpp:" + std::to_string(__LINE__ - 4) +
                                     "]<time>[big [" + big + " z] -1]"});
}

TEST_F(Entry, UnknownPositionLeavesTheLevelAlone) {
  // A default source_location has no file name, so the position bracket is left out and only the
  // level shows.
  log->Write(ERROR, std::source_location{}, "[x]");
  EXPECT_EQ(masked(), std::vector<std::string>{"[ERROR]<time>[x]"});
}

TEST_F(Entry, HeaderIsTheLocalTimeOfTheEntry) {
  const std::time_t before = std::time(nullptr);
  log->Info("now");
  const std::time_t after = std::time(nullptr);
  const std::string text = written();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      text, match,
      std::regex(
          R"(\[INFO\]\[entry_test\.cpp:\d+\](\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[now\]\n)")))
      << text;
  std::tm tm{};
  ASSERT_NE(strptime(match[1].str().c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr);
  // tm_isdst = -1 lets mktime work out whether daylight time applied, so the parsed local time
  // converts back to the right epoch seconds.
  tm.tm_isdst = -1;
  const std::time_t stamped = std::mktime(&tm);
  // The stamp, in whole seconds, must lie between the times read before and after the call.
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

// The log's clock stamps its entries and names its file: a run's log is
// tested at any time of day, midnight included.
TEST(LogClock, NamesTheFileAndStampsTheEntriesByItsClock) {
  std::string templ = (fs::temp_directory_path() / "kestrin-clock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::int64_t at = 1'700'000'000;
  // A fake clock fixed at one second lets the test compute the file name and the stamp without
  // reading the system time.
  testing::FakeClock clock(at);
  const std::tm local = LocalTime(at);
  char name[32];
  std::strftime(name, sizeof name, "kestrin_%Y%m%d.log", &local);
  {
    Log log(clock);
    // Open gives no value on success. The file is named for the clock's date, the same path
    // DayFilePath computes.
    ASSERT_FALSE(log.Open(templ).has_value());
    EXPECT_EQ(log.Path(), templ + "/" + name);
    EXPECT_EQ(DayFilePath(templ, clock), log.Path());
    // The file stays the run's past its date.
    clock.Advance(std::chrono::hours(48));
    const unsigned line = __LINE__ + 1;
    log.Info("late");
    std::ifstream in(templ + "/" + name);
    std::string got;
    // The file was new, so its first line is this entry.
    std::getline(in, got);
    const std::tm later = LocalTime(at + 48 * 3600);
    char laterStamp[32];
    std::strftime(laterStamp, sizeof laterStamp, "%Y/%m/%d %H:%M:%S", &later);
    EXPECT_EQ(got, "[INFO][entry_test.cpp:" + std::to_string(line) + "]" + laterStamp + " [late]");
  }
  std::error_code ec;
  fs::remove_all(templ, ec);
}

}  // namespace
}  // namespace kestrin::logging
