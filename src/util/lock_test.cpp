/*
 * Tests LockExclusive with two separate opens of one temporary file, since an flock belongs to the
 * open file. One holder keeps the other out for the bounded wait, and closing lets it in.
 */
#include "util/lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "util/fd.h"

namespace kestrin {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Two open files of one path: two holders, as two runs would be.
class LockTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestrin-lock-XXXXXX";
    first_.Reset(::mkstemp(name));
    ASSERT_TRUE(first_.Valid());
    path_ = name;
    // Opened again rather than duplicated: a dup would share the open file and so its lock.
    second_.Reset(::open(name, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(second_.Valid());
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  std::string path_;
  Fd first_;
  Fd second_;
};

TEST_F(LockTest, AHolderKeepsOthersOutForTheirWholeWaitAndNoLonger) {
  ASSERT_EQ(LockExclusive(first_.Get(), kNoWait), true);
  const struct {
    milliseconds wait;
  } cases[] = {{kNoWait}, {milliseconds(30)}};
  for (const auto& c : cases) {
    const auto start = steady_clock::now();
    EXPECT_EQ(LockExclusive(second_.Get(), c.wait), false);
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, c.wait);
    // A loose ceiling lets a slow machine pass, while a wait that ignored its bound would still
    // fail.
    EXPECT_LT(waited, c.wait + milliseconds(500));
  }
  // Given up by closing: the other is let in, also by a wait without bound.
  std::thread release([this] {
    std::this_thread::sleep_for(milliseconds(20));
    // Reset closes first_ and so gives the lock up while the main thread waits without bound.
    first_.Reset();
  });
  EXPECT_EQ(LockExclusive(second_.Get(), kWaitAsLongAsItTakes), true);
  release.join();
}

TEST_F(LockTest, AFailureGivesItsErrno) {
  EXPECT_EQ(LockExclusive(-1, kNoWait), std::unexpected(EBADF));
  EXPECT_EQ(LockExclusive(-1, milliseconds(10)), std::unexpected(EBADF));
  EXPECT_EQ(LockExclusive(-1, kWaitAsLongAsItTakes), std::unexpected(EBADF));
}

}  // namespace
}  // namespace kestrin
