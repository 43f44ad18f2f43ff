// The end of a file that may grow without bound, read whole lines at a time,
// so that a reader of a day's log costs the same whatever the day brought.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "util/error.h"

namespace kestrin {

struct Tail {
  std::string Text;      // whole lines
  bool Partial = false;  // the file was longer than the bound: only its end was read
};

// The last `bound` bytes at most of the regular file at `path`, not followed
// through a symbolic link; a line cut by the bound is left out.
std::expected<Tail, Error> ReadTail(const std::string& path, std::size_t bound);

}  // namespace kestrin
