#include "util/lock.h"

#include <sys/file.h>
#include <cerrno>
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
  // bounded without a timer or a signal.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (sys::Flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(errno);
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kestrin
