#include "util/lock.h"

#include <sys/file.h>
#include <cerrno>
#include <optional>
#include <thread>

#include "util/sys.h"

namespace kestrin {

std::expected<bool, int> LockExclusive(int fd, std::chrono::milliseconds wait) {
  if (wait == kWaitAsLongAsItTakes) {
    while (sys::Flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    return true;
  }
  // A holder gives the lock up within microseconds; polling keeps the wait
  // bounded without a timer or a signal. The clock is read only once the
  // lock is found held: most locks are had at the first try.
  std::optional<std::chrono::steady_clock::time_point> until;
  for (;;) {
    if (sys::Flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(errno);
    const auto now = std::chrono::steady_clock::now();
    if (!until) until = now + wait;
    if (now >= *until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kestrin
