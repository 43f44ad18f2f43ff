// File descriptors: one owner that closes them, and the loops that read and
// write them whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrin {

// A descriptor owned by one object and closed when it goes; negative values
// own nothing. Move-only: the descriptor follows the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes `fd` in its place.
  void Reset(int fd = -1);

  // Closes the descriptor held, if any, and gives the errno when close
  // failed: some file systems report a failed write only then. It owns
  // nothing after, whatever close said.
  std::optional<int> Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd` with write(2), in order, retrying after
// interruptions and short writes; for a blocking descriptor. Gives the errno
// of the first failure (bytes before it may have been written), or nothing
// once every byte is written. A closed pipe gives EPIPE only where SIGPIPE is
// ignored or held back (see util/sigpipe.h): otherwise the signal ends the run.
std::optional<int> WriteAll(int fd, std::string_view data);

// Appends to `out` everything `fd` gives until its end, retrying after
// interruptions. Gives the errno of the failure, with `out` holding what was
// read before it, or nothing at the end of the file.
std::optional<int> ReadAll(int fd, std::string& out);

// ReadAll of a file `size` bytes long, as its fstat said, with ReadAll's
// results: one read when it holds no more, as a file that its writers
// replace and never add to does. Once `size` bytes are in, the first read
// that falls short ends it (for a regular file, its end); until then a read
// that falls short is read on from.
std::optional<int> ReadAll(int fd, std::string& out, std::size_t size);

}  // namespace kestrin
