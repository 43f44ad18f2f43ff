#include "logging/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <vector>

#include "util/open_file.h"
#include "util/sys.h"

namespace kestrin::logging {
namespace {

constexpr mode_t kDirPerm = 0755;
// A log is text: nobody runs it.
constexpr mode_t kFilePerm = 0644;
// What a day file made in a directory shared with a group gets besides.
constexpr mode_t kGroupPerm = S_IRGRP | S_IWGRP;
// The program names the day file itself, so a link in its place was put
// there by someone else: it is refused, as is a FIFO, which could stall a
// write.
constexpr int kDayFileFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY;

// The errno of a status query of `path` that follows symbolic links, or 0.
int statErrno(const std::string& path) {
  struct stat st;
  return sys::StatAt(AT_FDCWD, path.c_str(), &st, 0) == 0 ? 0 : errno;
}

bool isDir(const std::string& path, bool follow) {
  struct stat st;
  int rc = sys::StatAt(AT_FDCWD, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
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

// True when the directory `dir` is shared with a group: its files get its
// group (set-group-ID) or its group may make files in it.
bool sharedWithGroup(const std::string& dir) {
  struct stat st;
  return sys::StatAt(AT_FDCWD, dir.c_str(), &st, 0) == 0 && (st.st_mode & (S_ISGID | S_IWGRP)) != 0;
}

// Opens the day file `name` in `dir`, making it when it is missing. A file
// this run makes in a directory shared with a group is made readable and
// writable by the group whatever the umask, so that the other users of the
// log may append to it all day; a file found there is left as it is.
std::expected<int, kestrin::Error> openDayFile(const std::string& dir, const std::string& name) {
  constexpr int kFlags = kDayFileFlags;
  auto fd = OpenAt(AT_FDCWD, name.c_str(), kFlags);
  bool made = false;
  if (!fd && fd.error().Errno() == ENOENT) {
    fd = OpenAt(AT_FDCWD, name.c_str(), kFlags | O_CREAT | O_EXCL, kFilePerm);
    made = fd.has_value();
    // Made by another run between the two opens.
    if (!fd && fd.error().Errno() == EEXIST) fd = OpenAt(AT_FDCWD, name.c_str(), kFlags);
  }
  if (!fd) return std::unexpected(OpenFailed(name, fd.error()));
  struct stat st;
  if (made && sharedWithGroup(dir) && sys::FStat(*fd, &st) == 0) {
    (void)::fchmod(*fd, (st.st_mode & 07777) | kGroupPerm);
  }
  return *fd;
}

}  // namespace

std::optional<kestrin::Error> MkDir(const std::string& src) {
  // Walk outwards to the first path that exists, then make the rest from the
  // outermost in.
  std::vector<std::string> missing;
  for (std::string path = src; !path.empty(); path = parentOf(path)) {
    struct stat st;
    if (sys::StatAt(AT_FDCWD, path.c_str(), &st, 0) == 0) {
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
  std::string name;
  name.reserve(filePath.size() + 1 + fileName.size());
  name.append(filePath).append("/").append(fileName);

  // Every run but the day's first finds the file there: opened at once, it
  // needs none of the directory's checks, which a file that opens cannot
  // fail. Any failure takes the whole way below, which opens it anew.
  if (auto fd = OpenAt(AT_FDCWD, name.c_str(), kDayFileFlags)) return *fd;

  const std::string src = name.substr(0, filePath.size() + 1);

  if (checkPermission(src)) {
    return std::unexpected(kestrin::Error("file.CheckPermission Permission denied src: " + src));
  }
  if (std::optional<kestrin::Error> err = isNotExistMkDir(src)) {
    return std::unexpected(
        kestrin::Error("file.IsNotExistMkDir src: " + src + ", err: " + err->Message()));
  }
  auto fd = openDayFile(src, name);
  if (!fd) return std::unexpected(kestrin::Error("Fail to OpenFile :" + fd.error().Message()));
  return *fd;
}

}  // namespace kestrin::logging
