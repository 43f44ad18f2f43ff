/*
 * Owns a descriptor and moves data through it whole: each loop calls the sys wrappers, retries on
 * EINTR and gives a failure's errno in an optional that is empty on success.
 */
#include "util/fd.h"

#include <unistd.h>
#include <cerrno>

#include "util/sys.h"

namespace kestrin {

void Fd::Reset(int fd) {
  if (fd_ >= 0) sys::Close(fd_);
  fd_ = fd;
}

std::optional<int> Fd::Close() {
  // Released before closing, so the object owns nothing even when close fails; with nothing owned
  // there is no close and no error.
  const int fd = Release();
  if (fd < 0 || sys::Close(fd) == 0) return std::nullopt;
  return errno;
}

std::optional<int> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = sys::Write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<int> ReadAll(int fd, std::string& out) {
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = sys::Read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return std::nullopt;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

std::optional<int> ReadAll(int fd, std::string& out, std::size_t size) {
  // One byte more than `size`, so that a file that holds no more ends in a
  // read that falls short, without another read to find its end.
  const std::size_t start = out.size();
  out.resize(start + size + 1);
  std::size_t got = 0;
  for (;;) {
    const std::size_t room = out.size() - start;
    const std::size_t asked = room - got;
    const ssize_t n = sys::Read(fd, out.data() + start + got, asked);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.resize(start + got);
      return err;
    }
    got += static_cast<std::size_t>(n);
    // With size 100 and a 100-byte file, room and asked are 101 and the read gives 100. Got
    // reaches size and the read fell short, so one read is enough.
    if (n == 0 || (got >= size && static_cast<std::size_t>(n) < asked)) break;
    // A full buffer doubles its room. With size 0 and a longer file, room goes 1, 2, 4, and so on,
    // until a read falls short or gives 0.
    if (got == room) out.resize(start + room * 2);
  }
  out.resize(start + got);
  return std::nullopt;
}

}  // namespace kestrin
