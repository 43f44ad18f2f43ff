/*
 * Opens directories that only their user or root owns and only their owner can write, optionally
 * creating them, and replaces files inside them whole. OpenOwnedDir judges the directory it
 * actually opened, through fstat and OwnedDirRefusal. ReplaceFile then works relative to that
 * descriptor: it writes, syncs and closes a temporary file, then renames it over the target.
 */
#include "util/owned_dir.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "util/fd.h"

namespace kestrin {
namespace {

// Every refusal reads "DIR: WHY, not used; REMEDY" and has kind Refused.
Error dirError(const std::string& dir, std::string_view why, std::string_view remedy) {
  return Error(dir + ": " + std::string(why) + ", not used; " + std::string(remedy),
               Error::Kind::Refused);
}

}  // namespace

std::optional<Error> OwnedDirRefusal(const std::string& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    return dirError(dir, "not a directory", "remove it, and the next run makes the directory");
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return dirError(dir, "owned by another user (uid " + std::to_string(st.st_uid) + ")",
                    "give it to the user that runs kestrin (chown), or remove it");
  }
  // Only the write bits count here: a directory with mode 0755 passes, while 0775 or 0757 is
  // refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return dirError(dir, "writable by its group or by others",
                    "let only its owner write to it (chmod 0700 " + dir + ")");
  }
  return std::nullopt;
}

// Trailing slashes are trimmed first, so "/a/b/" gives "/a", "/" stays "/", and "x" gives ".".
std::string ParentDir(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::expected<Fd, Error> OpenOwnedDir(const std::string& dir, bool make) {
  if (make) {
    const std::string parent = ParentDir(dir);
    // Only one level of parent is made. An existing parent is accepted whoever owns it, and a
    // missing grandparent fails here with ENOENT.
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", parent, errno));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", dir, errno));
    }
  }
  // O_NOFOLLOW turns a final symbolic link into ELOOP, and O_DIRECTORY turns a plain file into
  // ENOTDIR; both are refused below as not a directory.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    if (errno == ENOENT && !make) return Fd();
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(
          dirError(dir, "not a directory", "remove it, and the next run makes the directory"));
    }
    return std::unexpected(PathError("open", dir, errno));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", dir, errno));
  if (auto refused = OwnedDirRefusal(dir, st)) return std::unexpected(std::move(*refused));
  return fd;
}

std::optional<Error> ReplaceFile(int dirFd, const std::string& dir, const std::string& name,
                                 const std::string& temp, std::string_view text) {
  const std::string tempPath = dir + "/" + temp;
  ::unlinkat(dirFd, temp.c_str(), 0);
  // The temporary name was unlinked just before, so O_EXCL can create a fresh file; O_EXCL would
  // also fail on a link left under that name.
  Fd fd(::openat(dirFd, temp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.Valid()) return PathError("open", tempPath, errno);
  std::optional<Error> failure;
  if (const auto err = WriteAll(fd.Get(), text)) {
    failure = PathError("write", tempPath, *err);
  } else if (::fsync(fd.Get()) != 0) {
    failure = PathError("fsync", tempPath, errno);
  } else if (::close(fd.Release()) != 0) {
    failure = PathError("close", tempPath, errno);
  } else if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    failure = PathError("rename", tempPath, errno);
  }
  if (failure) ::unlinkat(dirFd, temp.c_str(), 0);
  return failure;
}

}  // namespace kestrin
