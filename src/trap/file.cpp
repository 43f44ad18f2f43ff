#include "trap/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "util/append.h"
#include "util/open_file.h"
#include "util/sys.h"

namespace kestrin::trap {
namespace {

// How long an open waits for a trap file that is missing. Rotation (rename,
// then create) leaves the path empty for a moment; a file that stays away
// longer than this is not being rotated.
constexpr auto kMissingWait = std::chrono::milliseconds(1000);

// How long an append waits for the lock that overlapping runs take around
// their writes; a record is held for microseconds, so this is ample.
constexpr auto kWriteLockWait = std::chrono::milliseconds(200);

// Opens the trap file for appending. While it is missing, tries again after
// short sleeps, up to kMissingWait in all; any other failure is final at once.
std::expected<int, Error> open(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kMissingWait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    // Read access is only wanted for a look at the last byte: a caller that
    // may append without reading still appends.
    auto fd = OpenThroughOwnLinks(path, O_RDWR | O_APPEND | O_NOCTTY);
    if (!fd && fd.error().Errno() == EACCES) {
      fd = OpenThroughOwnLinks(path, O_WRONLY | O_APPEND | O_NOCTTY);
    }
    if (fd) return *fd;
    if (fd.error().Errno() != ENOENT) return std::unexpected(fd.error());
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return std::unexpected(fd.error());
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

AppendResult Append(const std::string& path, std::string_view record) {
  AppendResult result;
  const auto fd = open(path);
  if (!fd) {
    result.Open = fd.error();
    return result;
  }
  // The lock keeps the look at the last byte from meeting another run's
  // record half written.
  std::optional<int> err;
  {
    const WriteLock lock(*fd, kWriteLockWait);
    std::string torn;
    if (EndsInsideALine(*fd)) {
      torn.reserve(record.size() + 1);
      torn.push_back('\n');
      torn.append(record);
      record = torn;
    }
    err = WriteAll(*fd, record);
  }
  if (err) result.Write = PathError("write", path, *err);
  if (sys::Close(*fd) != 0) result.Close = PathError("close", path, errno);
  return result;
}

std::expected<Kind, Error> Probe(const std::string& path) {
  const auto fd = open(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat status{};
  const bool regular = ::fstat(*fd, &status) == 0 && S_ISREG(status.st_mode);
  ::close(*fd);
  // The open lets through nothing but the two kinds.
  return regular ? Kind::Regular : Kind::CharacterDevice;
}

}  // namespace kestrin::trap
