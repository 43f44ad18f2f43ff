/*
 * Builds a Deadline from a limit on the steady clock and derives from it a poll() timeout, a
 * relative timespec and a timeout message. WaitReady polls one descriptor, taking the time left
 * afresh from the Deadline on every pass, so retries after signals or early wake-ups never stretch
 * past it.
 */
#include "util/deadline.h"

#include <poll.h>
#include <cerrno>
#include <limits>

namespace kestrin {

using std::chrono::ceil;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

Deadline Deadline::After(milliseconds limit) { return Deadline{Clock::now() + limit, limit}; }

int Deadline::PollMs() const {
  // Rounding up makes 1 ns left a 1 ms wait rather than a 0 that would poll without waiting.
  const auto left = ceil<milliseconds>(At - Clock::now()).count();
  if (left <= 0) return 0;
  // A deadline far off is clamped to the largest int timeout.
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

timespec Deadline::Left() const {
  const auto left = std::chrono::duration_cast<nanoseconds>(At - Clock::now()).count();
  if (left <= 0) return timespec{0, 0};
  // 1,500,000,000 ns left becomes {1, 500000000}.
  return timespec{static_cast<time_t>(left / 1'000'000'000),
                  static_cast<long>(left % 1'000'000'000)};
}

std::string Deadline::RanOut(std::string_view step) const {
  std::string text = "request timed out after ";
  // Whole seconds print as seconds: 10000 gives "10s", while 1500 gives "1500ms".
  if (Limit.count() % 1000 == 0) {
    text.append(std::to_string(Limit.count() / 1000)).append("s");
  } else {
    text.append(std::to_string(Limit.count())).append("ms");
  }
  return text.append(" while ").append(step);
}

int WaitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    const int timeout = deadline.PollMs();
    // Checked before polling, so a passed deadline returns 0 even when the descriptor is ready.
    if (timeout == 0) return 0;
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, timeout);
    // An interrupted poll is redone with the time left recomputed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // A poll that times out a little early is tried again with what is left.
    if (n > 0) return 1;
  }
}

}  // namespace kestrin
