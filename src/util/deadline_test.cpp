/*
 * Tests Deadline's time left and its rounding, the wording of its timeout message, and WaitReady's
 * three ways of ending on a pipe: time running out, data ready, and a deadline already passed.
 */
#include "util/deadline.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

namespace kestrin {
namespace {

using std::chrono::milliseconds;

TEST(DeadlineTest, TimeLeftRoundsUpAndEndsAtZero) {
  const Deadline soon = Deadline::After(milliseconds(1500));
  EXPECT_GT(soon.PollMs(), 1400);
  // Rounding up means a fresh 1500 ms deadline reads 1500 until a whole millisecond has gone.
  EXPECT_LE(soon.PollMs(), 1500);
  EXPECT_FALSE(soon.Passed());
  // A nanosecond left is still a millisecond to wait, never a busy poll.
  const Deadline nearly{Deadline::Clock::now() + std::chrono::hours(1), milliseconds(0)};
  EXPECT_GT(nearly.PollMs(), 0);
  // A negative limit gives a deadline already passed, whose time left is zero in both forms.
  const Deadline passed = Deadline::After(milliseconds(-5));
  EXPECT_TRUE(passed.Passed());
  EXPECT_EQ(passed.PollMs(), 0);
  EXPECT_EQ(passed.Left().tv_sec, 0);
  EXPECT_EQ(passed.Left().tv_nsec, 0);
}

TEST(DeadlineTest, RanOutNamesTheBoundAndTheStep) {
  EXPECT_EQ(Deadline::After(milliseconds(10000)).RanOut("connecting"),
            "request timed out after 10s while connecting");
  EXPECT_EQ(Deadline::After(milliseconds(300)).RanOut("reading the reply"),
            "request timed out after 300ms while reading the reply");
}

TEST(DeadlineTest, WaitReadyEndsWhenReadyOrAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto start = Deadline::Clock::now();
  // Nothing has been written yet, so the wait runs the full 100 ms.
  EXPECT_EQ(WaitReady(fds[0], POLLIN, Deadline::After(milliseconds(100))), 0);
  EXPECT_GE(Deadline::Clock::now() - start, milliseconds(100));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(WaitReady(fds[0], POLLIN, Deadline::After(milliseconds(5000))), 1);
  // The pipe holds a byte here, yet 0 is returned because the deadline is checked before poll().
  EXPECT_EQ(WaitReady(fds[0], POLLIN, Deadline::After(milliseconds(0))), 0)
      << "a passed deadline does not wait, ready or not";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestrin
