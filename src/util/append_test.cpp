/*
 * Tests EndsInsideALine and WriteLock on a file in a fresh temporary directory that each test
 * creates and removes. withText truncates and refills the file, so each case starts from its text
 * alone. The tests cover a last byte that is no line feed, descriptors that cannot be read as a
 * regular file, and a second lock refused until the first holder's lock is destroyed.
 */
#include "util/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kestrin {
namespace {

// A file in a directory of its own, removed with it.
class AppendTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the buffer must be writable.
    char name[] = "/tmp/kestrin-append-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    path_ = dir_ + "/file";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unlink((dir_ + "/fifo").c_str());
    ::rmdir(dir_.c_str());
  }

  // The file holding `text`, open with `flags`.
  int withText(const std::string& text, int flags = O_RDWR | O_APPEND) {
    const int fd = ::open(path_.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(AppendTest, EndsInsideALineOnlyWhenTheLastByteIsNoLineFeed) {
  struct Case {
    const char* text;
    bool torn;
  };
  const Case cases[] = {{"", false}, {"a\n", false}, {"a\nb", true}, {"\n\n", false}, {"x", true}};
  for (const Case& c : cases) {
    const int fd = withText(c.text);
    // A case judged torn sleeps through three looks of 10 ms, so each one costs about 20 ms.
    EXPECT_EQ(EndsInsideALine(fd), c.torn) << testing::PrintToString(std::string(c.text));
    ::close(fd);
  }
}

TEST_F(AppendTest, EndsInsideALineCannotTellWithoutReadingARegularFile) {
  // Opened write-only, the last byte cannot be read, so the answer is false even though the text
  // ends without a line feed.
  const int writeOnly = withText("torn", O_WRONLY | O_APPEND);
  EXPECT_FALSE(EndsInsideALine(writeOnly));
  ::close(writeOnly);

  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_RDWR lets a fifo open without waiting for a reader or writer. It is not a regular file, so
  // the byte written into it does not count.
  const int pipe = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  ASSERT_EQ(::write(pipe, "x", 1), 1);
  EXPECT_FALSE(EndsInsideALine(pipe));
  ::close(pipe);
}

TEST_F(AppendTest, WriteLockWaitsAtMostItsTimeForAnotherHolder) {
  const int first = withText("");
  // A separate open makes its own open file description, so flock treats the two as rival holders
  // even within one process.
  const int second = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);  // a lock of its own
  ASSERT_GE(second, 0);
  {
    const WriteLock held(first, std::chrono::milliseconds(0));
    ASSERT_TRUE(held.Held());
    const auto start = std::chrono::steady_clock::now();
    const WriteLock refused(second, std::chrono::milliseconds(30));
    EXPECT_FALSE(refused.Held());
    // A refusal comes only after the full wait, not at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  }
  // The first lock went with its holder.
  const WriteLock later(second, std::chrono::milliseconds(0));
  EXPECT_TRUE(later.Held());
  ::close(first);
  ::close(second);
}

}  // namespace
}  // namespace kestrin
