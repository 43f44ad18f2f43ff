/*
 * ReadTail opens the path without following a final link and seeks to the last `bound` bytes when
 * the file is longer. It then reads until `bound` bytes or end of file, and drops the line the
 * seek cut into.
 */
#include "util/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "util/fd.h"
#include "util/open_file.h"

namespace kestrin {

std::expected<Tail, Error> ReadTail(const std::string& path, std::size_t bound) {
  const auto opened = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(OpenFailed(path, opened.error()));
  const Fd fd(*opened);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  // A negative size counts as zero. Example: size 100 and bound 30 set Partial and seek to 70.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  Tail tail;
  tail.Partial = size > bound;
  if (tail.Partial && ::lseek(fd.Get(), static_cast<off_t>(size - bound), SEEK_SET) < 0) {
    return std::unexpected(PathError("seek", path, errno));
  }
  std::string& text = tail.Text;
  text.assign(bound, '\0');
  std::size_t got = 0;
  while (got < bound) {
    const ssize_t n = ::read(fd.Get(), text.data() + got, bound - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The file may be shorter by now than fstat said, so only the bytes actually read are kept.
  text.resize(got);
  if (tail.Partial) {
    const std::size_t nl = text.find('\n');
    // The first line may have begun before the seek point, so everything through the first newline
    // goes; a cut read with no newline at all holds nothing whole and ends empty.
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return tail;
}

}  // namespace kestrin
