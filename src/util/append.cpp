#include "util/append.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "util/lock.h"
#include "util/sys.h"

namespace kestrin {

namespace {

// The size of the regular file `fd` and whether its last byte is a line feed;
// nothing when it is no regular file or cannot be read.
std::optional<std::pair<off_t, bool>> lastByte(int fd) {
  struct stat st;
  if (sys::FStat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size == 0) return std::pair<off_t, bool>{0, true};
  char last = '\n';
  ssize_t n;
  do {
    n = sys::PRead(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  return std::pair<off_t, bool>{st.st_size, last == '\n'};
}

}  // namespace

bool EndsInsideALine(int fd) {
  // A write in progress shows the file's size growing page by page, so a
  // writer's line can look cut for a moment. Only a file that stays as it is
  // for a while after that is taken as torn: whoever cut it short has gone.
  constexpr auto kSettle = std::chrono::milliseconds(10);
  constexpr int kStillLooks = 2;
  constexpr int kMaxLooks = 10;
  std::optional<off_t> previous;
  int still = 0;
  for (int look = 0; look < kMaxLooks; ++look) {
    const auto seen = lastByte(fd);
    if (!seen || seen->second) return false;
    still = previous == seen->first ? still + 1 : 0;
    if (still == kStillLooks) return true;
    previous = seen->first;
    std::this_thread::sleep_for(kSettle);
  }
  return false;  // still growing: others are writing whole lines after it
}

WriteLock::WriteLock(int fd, std::chrono::milliseconds wait) {
  // Any failure, a holder past the wait or locks not supported, leaves it
  // unheld: the line is still appended whole in one write.
  if (const auto held = LockExclusive(fd, wait); held && *held) fd_ = fd;
}

WriteLock::~WriteLock() {
  if (fd_ >= 0) (void)sys::Flock(fd_, LOCK_UN);
}

}  // namespace kestrin
