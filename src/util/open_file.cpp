#include "util/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#include "util/fd.h"
#include "util/sys.h"

namespace kestrin {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

Error systemError(int errnum) { return Error(ErrnoText(errnum), Error::Kind::LocalIo, errnum); }

// A file refused for what it is.
Error wrongKind(std::string why, int errnum = 0) {
  return Error(std::move(why), Error::Kind::BadInput, errnum);
}

// Why a file of this kind is not opened; null for the kinds that are.
const char* refusal(mode_t mode, bool directories) {
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
      return nullptr;
    case S_IFDIR:
      return directories ? nullptr : "is a directory";
    case S_IFIFO:
      return "is a named pipe";
    case S_IFSOCK:
      return "is a socket";
    case S_IFBLK:
      return "is a block device";
    case S_IFLNK:
      return "is a symbolic link";
    default:
      return "is not a regular file";
  }
}

// The failed open of `name` as the caller should see it. The system answers a
// FIFO without a reader and a socket with "no such device or address", and a
// link refused by O_NOFOLLOW with "too many levels of symbolic links"; the
// kind of file met says more.
Error openFailure(int err, int dir, const char* name, int flags) {
  if (err == ENXIO || (err == ELOOP && (flags & O_NOFOLLOW) != 0)) {
    struct stat st;
    const int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(dir, name, &st, follow) == 0) {
      const bool link = S_ISLNK(st.st_mode);
      if (const char* why = refusal(st.st_mode, false); why != nullptr && (link || err == ENXIO)) {
        return wrongKind(why, err);
      }
    }
  }
  if (err == EISDIR) return wrongKind(ErrnoText(err), err);
  return systemError(err);
}

// `text` split at its last slash into the directory to open ("/" for the
// root, empty when there is no slash) and the name within it.
std::pair<std::string, std::string> splitLast(const std::string& text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return {{}, text};
  return {slash == 0 ? "/" : text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

Error OpenFailed(std::string_view path, const Error& why) {
  std::string prefix = "open ";
  prefix.append(path).append(": ");
  return why.Prefixed(prefix);
}

std::expected<int, Error> OpenAt(int dir, const char* name, int flags, mode_t perm,
                                 bool directories) {
  Fd fd;
  do {
    fd.Reset(sys::OpenAt(dir, name, flags | O_NONBLOCK | O_CLOEXEC, perm));
  } while (!fd.Valid() && errno == EINTR);
  if (!fd.Valid()) return std::unexpected(openFailure(errno, dir, name, flags));

  struct stat st;
  if (sys::FStat(fd.Get(), &st) != 0) return std::unexpected(systemError(errno));
  if (const char* why = refusal(st.st_mode, directories)) return std::unexpected(wrongKind(why));
  if ((flags & O_NONBLOCK) == 0) {
    const int status = sys::Fcntl(fd.Get(), F_GETFL);
    if (status < 0 || sys::Fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      return std::unexpected(systemError(errno));
    }
  }
  return fd.Release();
}

std::expected<int, Error> OpenThroughOwnLinks(const std::string& path, int flags) {
  // A path that ends in a slash can only name a directory, which OpenAt
  // refuses whatever links lead to it.
  if (path.empty() || path.back() == '/') return OpenAt(AT_FDCWD, path.c_str(), flags);

  auto [dirName, name] = splitLast(path);
  Fd dir;  // none: the working directory
  const auto at = [&dir] { return dir.Valid() ? dir.Get() : AT_FDCWD; };
  if (!dirName.empty()) {
    dir.Reset(sys::OpenAt(AT_FDCWD, dirName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return std::unexpected(systemError(errno));
  }
  std::string shown = path;  // the link being followed, as the error names it
  for (int links = 0;;) {
    auto fd = OpenAt(at(), name.c_str(), flags | O_NOFOLLOW);
    if (fd || fd.error().Errno() != ELOOP) return fd;

    // The last element is a link. Everything below works on the link itself,
    // through its own descriptor.
    Fd link(::openat(at(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.Get() < 0) return std::unexpected(systemError(errno));
    struct stat st;
    if (::fstat(link.Get(), &st) != 0) return std::unexpected(systemError(errno));
    if (++links > kMaxLinks) return std::unexpected(systemError(ELOOP));
    if (!S_ISLNK(st.st_mode)) continue;  // replaced since the open: try again
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return std::unexpected(Error("symbolic link " + shown + " is owned by uid " +
                                       std::to_string(st.st_uid) +
                                       ", neither root nor the running user",
                                   Error::Kind::Refused));
    }
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(link.Get(), "", target, sizeof target);
    if (length < 0) return std::unexpected(systemError(errno));
    if (length == 0) return std::unexpected(systemError(ENOENT));
    if (static_cast<std::size_t>(length) >= sizeof target) {
      return std::unexpected(systemError(ENAMETOOLONG));
    }
    shown.assign(target, static_cast<std::size_t>(length));
    if (shown.back() == '/') return OpenAt(at(), shown.c_str(), flags);

    auto [targetDir, targetName] = splitLast(shown);
    if (!targetDir.empty()) {
      const int from = targetDir.front() == '/' ? AT_FDCWD : at();
      Fd next(::openat(from, targetDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.Valid()) return std::unexpected(systemError(errno));
      dir = std::move(next);
    }
    name = std::move(targetName);
  }
}

}  // namespace kestrin
