/*
 * A write loop that retries on EINTR and short writes, and a check that reads only a regular
 * file's last byte with pread, leaving the file offset unchanged.
 */
#include "util/io.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kestrin {

std::optional<int> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

bool EndsInsideALine(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  // A read that gives no byte counts as not torn.
  return n == 1 && last != '\n';
}

}  // namespace kestrin
