// A bound on an operation as a whole, and the one wait for a descriptor
// under it. Every step of the operation is handed the same Deadline and
// waits no later than it, so the steps together never take longer than the
// limit.
#pragma once

#include <time.h>
#include <chrono>
#include <string>
#include <string_view>

namespace kestrin {

struct Deadline {
  using Clock = std::chrono::steady_clock;

  Clock::time_point At;
  std::chrono::milliseconds Limit{0};  // the whole bound, for messages

  // The deadline `limit` from now.
  static Deadline After(std::chrono::milliseconds limit);

  bool Passed() const { return Clock::now() >= At; }

  // The time left, rounded up to whole milliseconds, 0 once passed: a poll()
  // timeout that never wakes before the deadline and never waits past it by
  // more than a millisecond.
  int PollMs() const;

  // The time left as a relative timespec, zero once passed.
  timespec Left() const;

  // What an error says when the deadline passes during `step`:
  // "request timed out after 10s while connecting".
  std::string RanOut(std::string_view step) const;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline
// passes. Gives 1 when ready, 0 when the deadline has passed, -1 with errno
// set when the wait fails.
int WaitReady(int fd, short events, const Deadline& deadline);

}  // namespace kestrin
