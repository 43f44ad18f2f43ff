#include "logging/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <vector>

#include "util/open_file.h"

namespace kestrin::logging {
namespace {

constexpr mode_t kDirPerm = 0755;
constexpr mode_t kFilePerm = 0755;

// The errno of a status query of `path` that follows symbolic links, or 0.
int statErrno(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool isDir(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// The parent of `path` as a directory-making walk sees it: trailing slashes
// dropped, then the last element and the slash before it. Empty when the
// parent is the root or the working directory, which are never made.
std::string parentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start <= 1) return {};
  return path.substr(0, start - 1);
}

// True when a status query of `src` is refused for lack of permission.
bool checkPermission(const std::string& src) {
  int err = statErrno(src);
  return err == EACCES || err == EPERM;
}

// True when a status query of `src` finds that it does not exist.
bool checkNotExist(const std::string& src) { return statErrno(src) == ENOENT; }

// Makes `src` and its missing parents when `src` does not exist.
std::optional<kestrin::Error> isNotExistMkDir(const std::string& src) {
  if (!checkNotExist(src)) return std::nullopt;
  return MkDir(src);
}

// open(2) of `name` with `flag` (close-on-exec added) and `perm`, refusing at
// once what is neither a regular file nor a character device (a FIFO, a
// socket, a directory); the error is "open NAME: reason".
std::expected<int, kestrin::Error> openFile(const std::string& name, int flag, mode_t perm) {
  auto fd = OpenAt(AT_FDCWD, name.c_str(), flag, perm);
  if (!fd) return std::unexpected(fd.error().For(name));
  return *fd;
}

}  // namespace

std::optional<kestrin::Error> MkDir(const std::string& src) {
  // Walk outwards to the first path that exists, then make the rest from the
  // outermost in.
  std::vector<std::string> missing;
  for (std::string path = src; !path.empty(); path = parentOf(path)) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", path, ENOTDIR);
      break;
    }
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kDirPerm) == 0) continue;
    int err = errno;
    // Another run may have made it between the walk and now.
    if (isDir(*it, false)) continue;
    return PathError("mkdir", *it, err);
  }
  return std::nullopt;
}

std::expected<int, kestrin::Error> MustOpen(std::string_view fileName, std::string_view filePath) {
  std::string src(filePath);
  src.push_back('/');

  if (checkPermission(src)) {
    return std::unexpected(kestrin::Error("file.CheckPermission Permission denied src: " + src));
  }
  if (std::optional<kestrin::Error> err = isNotExistMkDir(src)) {
    return std::unexpected(
        kestrin::Error("file.IsNotExistMkDir src: " + src + ", err: " + err->Message()));
  }
  std::string name = src;
  name.append(fileName);
  // The program names this file itself, so a link in its place was put there
  // by someone else: it is refused, as is a FIFO, which could stall a write.
  auto fd = openFile(name, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY, kFilePerm);
  if (!fd) return std::unexpected(kestrin::Error("Fail to OpenFile :" + fd.error().Message()));
  return *fd;
}

}  // namespace kestrin::logging
