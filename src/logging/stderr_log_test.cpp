/*
 * Tests the standard-error entries against fixed times, offsets and messages, so no case depends
 * on the clock or time zone of the machine. at() builds one local time in which only the offset
 * varies. The terminal and pipe checks use real descriptors. SecondsSinceStart is measured in a
 * forked child. CapturedStderr swaps descriptor 2 for a pipe so that WriteLine's own failure line
 * can be read back.
 */
#include "logging/stderr_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace kestrin::stderrlog {
namespace {

// Fixed local time 2024-01-05 10:11:02, with the offset given in seconds east of UTC as tm_gmtoff
// holds it.
std::tm at(long gmtoff) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 10;
  tm.tm_min = 11;
  tm.tm_sec = 2;
  tm.tm_gmtoff = gmtoff;
  return tm;
}

TEST(StderrLog, Rfc3339) {
  // Minutes of the offset are truncated toward zero and keep their sign. -90 s is one and a half
  // minutes west, written -00:01. -17762 s is 4 h 56 min 2 s west, written -04:56. -30 s truncates
  // to no minutes yet still is not Z, because only an offset of exactly zero gives Z.
  const std::pair<long, const char*> cases[] = {
      {0, "2024-01-05T10:11:02Z"},
      {3600, "2024-01-05T10:11:02+01:00"},
      {-16200, "2024-01-05T10:11:02-04:30"},
      {20700, "2024-01-05T10:11:02+05:45"},
      {50400, "2024-01-05T10:11:02+14:00"},
      // Offsets with seconds (old local mean times) lose them.
      {-30, "2024-01-05T10:11:02+00:00"},
      {-90, "2024-01-05T10:11:02-00:01"},
      {-17762, "2024-01-05T10:11:02-04:56"},
  };
  for (const auto& [gmtoff, want] : cases) {
    EXPECT_EQ(Rfc3339(at(gmtoff)), want) << gmtoff;
  }
}

TEST(StderrLog, FieldValues) {
  // Only the listed characters stay bare; a blank, colon, equals sign, apostrophe or non-ASCII
  // text forces quotes. Inside quotes a double quote, a backslash and a line feed are escaped. An
  // empty value is written as nothing at all, not as two quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"error", "error"},
      {"", ""},
      {"a-b.c/d_e+f^g@h09AZ", "a-b.c/d_e+f^g@h09AZ"},
      {"a b", R"("a b")"},
      {"a:b", R"("a:b")"},
      {"a=b", R"("a=b")"},
      {"'x'", R"("'x'")"},
      {"é", "\"é\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\n", R"("line\n")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& [value, want] : cases) {
    std::string out;
    AppendFieldValue(out, value);
    EXPECT_EQ(out, want) << value;
  }
}

TEST(StderrLog, TextLine) {
  // A message with blanks and a colon is quoted, and the time is quoted even in the plain case. An
  // empty message drops the msg field altogether, so the line ends after level=error.
  EXPECT_EQ(
      TextLine("Fail to parse 'app.ini': open /x/app.ini: no such file or directory", at(3600)),
      "time=\"2024-01-05T10:11:02+01:00\" level=error "
      "msg=\"Fail to parse 'app.ini': open /x/app.ini: no such file or directory\"\n");
  EXPECT_EQ(TextLine("plain", at(0)), "time=\"2024-01-05T10:11:02Z\" level=error msg=plain\n");
  EXPECT_EQ(TextLine("", at(0)), "time=\"2024-01-05T10:11:02Z\" level=error\n");
}

TEST(StderrLog, TerminalLine) {
  // Each message is padded with blanks to 44 characters, then one blank and a line feed follow;
  // longer messages are not cut. One trailing line feed is dropped before padding, so "two\n\n"
  // keeps one and counts it: 4 characters plus 40 blanks. Padding counts characters, not bytes:
  // the two-character string takes 42 blanks though it is six bytes in UTF-8. The seconds field
  // has at least four digits and grows past them, as 12345 shows.
  const std::string head = "\x1b[31mERRO\x1b[0m";
  const std::string forty_four(44, 'm');
  const struct {
    std::string message;
    std::int64_t seconds;
    std::string want;
  } cases[] = {
      {"short", 0, head + "[0000] short" + std::string(39, ' ') + " \n"},
      {forty_four, 7, head + "[0007] " + forty_four + " \n"},
      {forty_four + "longer", 42, head + "[0042] " + forty_four + "longer \n"},
      {"ends in a line feed\n", 0,
       head + "[0000] ends in a line feed" + std::string(25, ' ') + " \n"},
      {"two\n\n", 0, head + "[0000] two\n" + std::string(40, ' ') + " \n"},
      {"中文", 0, head + "[0000] 中文" + std::string(42, ' ') + " \n"},
      {"\xff", 0, head + "[0000] \xff" + std::string(43, ' ') + " \n"},
      {"", 12345, head + "[12345] " + std::string(44, ' ') + " \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalLine(c.message, c.seconds), c.want) << c.message;
  }
}

TEST(StderrLog, IsTerminal) {
  // A pipe is not a terminal, but the slave side of a new pseudo-terminal is, so both answers are
  // checked on real descriptors.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(IsTerminal(pipe_fds[1]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(IsTerminal(slave));
  ::close(master);
  ::close(slave);
}

TEST(StderrLog, SecondsSinceStartCountsFromTheProcessStart) {
  // A child that has lived a little over a second says 1.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The count is taken in a forked child, so it runs from the child's own start, not from the test
  // binary's. After 1.3 s of sleep the whole seconds are 1, whereas a count from the parent's
  // start would include the time the suite ran before.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(1'300'000);
    const std::int64_t seconds = SecondsSinceStart();
    (void)!::write(pipe_fds[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // -1 stays if the child wrote nothing, so a failed read also fails the final check.
  std::int64_t seconds = -1;
  EXPECT_EQ(::read(pipe_fds[0], &seconds, sizeof seconds), static_cast<ssize_t>(sizeof seconds));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(seconds, 1);
}

// Standard error pointed at a pipe for the life of the object.
class CapturedStderr {
 public:
  // If the pipe cannot be made, standard error is left as it is and saved_ stays -1, so restore
  // does nothing. Otherwise, once fds_[1] is closed, descriptor 2 is the only write end of the
  // pipe.
  CapturedStderr() {
    if (::pipe(fds_) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
    ::close(fds_[1]);
  }
  ~CapturedStderr() {
    restore();
    ::close(fds_[0]);
  }
  // Restores descriptor 2 first. That closes the pipe's last write end, so the read loop meets end
  // of file instead of blocking once everything written has been read.
  std::string Take() {
    restore();
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  // Resetting saved_ to -1 makes a second call do nothing, so Take followed by the destructor
  // restores only once.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(StderrLog, WriteLine) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    // A successful write must leave nothing on standard error; the capture ends with this block,
    // before the entry is read back.
    CapturedStderr err;
    WriteLine(pipe_fds[1], "an entry\n");
    EXPECT_EQ(err.Take(), "");
  }
  char buffer[32] = {};
  EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), 9);
  EXPECT_STREQ(buffer, "an entry\n");

  // The read end refuses writes.
  CapturedStderr err;
  // Writing to a pipe's read end fails with EBADF. The failure line names /dev/stderr whatever
  // descriptor was passed, and ends with a line feed.
  WriteLine(pipe_fds[0], "an entry\n");
  EXPECT_EQ(err.Take(), "Failed to write to log, write /dev/stderr: bad file descriptor\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(StderrLog, WriteLineSurvivesAReaderThatWentAway) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  CapturedStderr err;
  WriteLine(pipe_fds[1], "an entry\n");  // would end this process by SIGPIPE
  EXPECT_EQ(err.Take(), "Failed to write to log, write /dev/stderr: broken pipe\n");
  ::close(pipe_fds[1]);
  // Besides the EPIPE text, a SIGPIPE raised while blocked would remain pending, so the pending
  // set must not hold it.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the signal was left pending";
}

}  // namespace
}  // namespace kestrin::stderrlog
