#include "spool/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "spool/record.h"
#include "util/io.h"

namespace kestrin::spool {
namespace {

constexpr std::string_view kSuffix = ".req";
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kBadPrefix = ".bad-";
constexpr std::time_t kStaleTemp = 3600;  // seconds

// Closes a descriptor whichever way a step ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool isRequestName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path.append(name);
}

// Every entry name of `dir`; an absent directory has none. A directory that
// someone else could write into is refused: whatever is planted there would
// be sent to the server as this system's values.
std::expected<std::vector<std::string>, Error> names(const std::string& dir) {
  std::vector<std::string> out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(PathError("open", dir, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(PathError("stat", dir, err));
  }
  if ((st.st_mode & S_IWOTH) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    ::close(fd);
    return std::unexpected(Error(dir + ": writable by others or owned by another user (uid " +
                                 std::to_string(st.st_uid) + "), not used"));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(PathError("open", dir, err));
  }
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(PathError("read", dir, err));
  return out;
}

std::expected<std::string, Error> readAll(int fd, const std::string& path) {
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return text;
    if (errno != EINTR) return std::unexpected(PathError("read", path, errno));
  }
}

// Opens and locks the file `name` of `dir` without waiting. Nothing when it is
// gone or another run holds it.
std::expected<std::optional<Fd>, Error> lock(const std::string& dir, const std::string& name) {
  const std::string path = join(dir, name);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("open", path, errno));
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return std::unexpected(PathError("flock", path, errno));
  }
  // Removed by the run that held it between our open and our lock.
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (st.st_nlink == 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(path + ": not a regular file"));
  return std::optional<Fd>(std::move(fd));
}

std::string newName() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto nanos = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL +
                     static_cast<unsigned long long>(now.tv_nsec);
  char text[64];
  std::snprintf(text, sizeof text, "%020llu-%d-%u", nanos, static_cast<int>(::getpid()), counter++);
  return text;
}

std::optional<Error> syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return PathError("open", dir, errno);
  if (::fsync(fd.Get()) != 0) return PathError("fsync", dir, errno);
  return std::nullopt;
}

}  // namespace

Held::Held(int fd, std::string path, std::vector<sender::ItemValue> items)
    : fd_(fd), path_(std::move(path)), items_(std::move(items)) {}

Held::Held(Held&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      items_(std::move(other.items_)) {}

Held::~Held() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Error> Held::Remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return PathError("unlink", path_, errno);
  return std::nullopt;
}

std::expected<std::vector<std::string>, Error> List(const std::string& dir) {
  auto all = names(dir);
  if (!all) return all;
  std::erase_if(*all, [](const std::string& name) { return !isRequestName(name); });
  std::sort(all->begin(), all->end());
  return all;
}

std::expected<std::string, Error> Keep(const std::string& dir,
                                       std::span<const sender::ItemValue> items) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", dir, errno));
  }
  const std::string name = newName();
  const std::string temp = join(dir, std::string(kTempPrefix) + name);
  std::string path = join(dir, name + std::string(kSuffix));  // returned: moves
  Fd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (fd.Get() < 0) return std::unexpected(PathError("open", temp, errno));
  std::optional<Error> failure;
  if (const auto err = WriteAll(fd.Get(), Encode(items))) {
    failure = PathError("write", temp, *err);
  } else if (::fsync(fd.Get()) != 0) {
    failure = PathError("fsync", temp, errno);
  } else if (::close(fd.Release()) != 0) {
    failure = PathError("close", temp, errno);
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    failure = PathError("rename", temp, errno);
  }
  if (failure) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(*failure));
  }
  if (auto err = syncDir(dir)) return std::unexpected(std::move(*err));
  return path;
}

std::expected<std::optional<Held>, Error> Take(const std::string& dir, const std::string& name) {
  auto locked = lock(dir, name);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return std::nullopt;
  const std::string path = join(dir, name);
  auto text = readAll((*locked)->Get(), path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto items = Decode(*text);
  if (!items) {
    const std::string aside = join(dir, std::string(kBadPrefix) + name);
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return std::unexpected(
          Error(path + ": " + items.error().Message() + ", not set aside: " + ErrnoText(errno)));
    }
    return std::unexpected(
        Error(path + ": " + items.error().Message() + ", set aside as " + aside));
  }
  return std::optional<Held>(std::in_place, (*locked)->Release(), path, std::move(*items));
}

std::expected<Dropped, Error> Trim(const std::string& dir, std::uint64_t limit) {
  auto all = names(dir);
  if (!all) return std::unexpected(std::move(all.error()));
  std::sort(all->begin(), all->end());
  const std::time_t now = std::time(nullptr);
  struct Sized {
    std::string Name;
    std::uint64_t Size;
  };
  std::vector<Sized> requests;
  std::uint64_t total = 0;
  for (const std::string& name : *all) {
    struct stat st;
    const std::string path = join(dir, name);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.starts_with(kTempPrefix)) {
      if (now - st.st_mtime >= kStaleTemp) ::unlink(path.c_str());
      continue;
    }
    if (!isRequestName(name)) continue;
    requests.push_back({name, static_cast<std::uint64_t>(st.st_size)});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  Dropped dropped;
  for (const Sized& request : requests) {
    if (total <= limit) break;
    auto locked = lock(dir, request.Name);
    if (!locked) return std::unexpected(std::move(locked.error()));
    if (!*locked) continue;
    const std::string path = join(dir, request.Name);
    // A file that no longer decodes still counts as a request of no values.
    std::size_t values = 0;
    if (auto text = readAll((*locked)->Get(), path)) {
      if (auto items = Decode(*text)) values = items->size();
    }
    if (::unlink(path.c_str()) != 0) return std::unexpected(PathError("unlink", path, errno));
    total -= request.Size;
    ++dropped.Requests;
    dropped.Values += values;
  }
  return dropped;
}

}  // namespace kestrin::spool
