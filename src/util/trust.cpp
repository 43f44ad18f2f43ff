/*
 * Directories and files are checked before a run relies on them. OwnDir::Open makes the directory
 * when the rules ask, opens it, and judges the opened descriptor's fstat with faultOf, so the
 * inode checked is the one used. A fault becomes a Refused error worded by refusal, with the
 * caller's Fix text after it. OpenOwnFile checks an entry without following it, both before the
 * open and again on the descriptor.
 */
#include "util/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace kestrin {
namespace {

// Example: OthersMayWrite on /d, with a fix giving "chmod 0700 /d", yields "/d: writable by its
// group or by others, not used; chmod 0700 /d"; st supplies only the uid.
Error refusal(DirFault fault, const std::string& dir, const struct stat& st,
              std::string (*fix)(DirFault, const std::string&)) {
  std::string text = dir;
  switch (fault) {
    case DirFault::NotADirectory:
      text.append(": not a directory");
      break;
    case DirFault::OtherOwner:
      text.append(": owned by another user (uid ").append(std::to_string(st.st_uid)).append(")");
      break;
    case DirFault::OthersMayWrite:
      text.append(": writable by its group or by others");
      break;
  }
  text.append(", not used");
  if (fix != nullptr) {
    if (const std::string what = fix(fault, dir); !what.empty()) text.append("; ").append(what);
  }
  return Error(std::move(text), Error::Kind::Refused);
}

// What is wrong with the directory `st` describes, if anything.
std::optional<DirFault> faultOf(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return DirFault::NotADirectory;
  // The checks run in order, so another owner's group-writable directory reports OtherOwner.
  if (st.st_uid != ThisUser() && st.st_uid != 0) return DirFault::OtherOwner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirFault::OthersMayWrite;
  return std::nullopt;
}

}  // namespace

uid_t ThisUser() {
  // A function-local static: geteuid runs on the first call only.
  static const uid_t user = ::geteuid();
  return user;
}

bool IsOwnFile(const struct stat& st) {
  // Unlike faultOf for a directory, a root-owned file is refused.
  return S_ISREG(st.st_mode) && st.st_uid == ThisUser() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::expected<Fd, int> OpenOwnFile(int dir, const char* name, int flags) {
  // Looked at before the open, which for a device could act on it; and
  // again on the descriptor, should the entry have been swapped between.
  struct stat st;
  // Only a successful lookup can refuse here; a missing entry falls through so O_CREAT can make
  // it, and the check after the open covers it.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !IsOwnFile(st)) {
    return std::unexpected(EPERM);
  }
  // O_NOFOLLOW fails on a link swapped in, O_NONBLOCK keeps a swapped-in FIFO from blocking the
  // open, and 0600 applies only when O_CREAT creates.
  Fd fd(::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.Valid()) return std::unexpected(errno);
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(errno);
  if (!IsOwnFile(st)) return std::unexpected(EPERM);
  return fd;
}

std::expected<std::optional<OwnDir>, Error> OwnDir::Open(const std::string& path,
                                                         const Rules& rules) {
  if (rules.Making == Make::WithParent) {
    const std::string parent = ParentOf(path);
    // EEXIST is accepted whatever the entry is; the descriptor check below decides.
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", parent, errno));
    }
  }
  if (rules.Making != Make::No && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", path, errno));
  }
  const bool follow = rules.LastLink == Links::Follow;
  Fd fd(::open(path.c_str(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW)));
  struct stat st;
  if (!fd.Valid()) {
    // Saved because the fstatat below may overwrite errno.
    const int err = errno;
    // When the rules asked for the directory to be made, ENOENT stays an error.
    if (err == ENOENT && rules.Making == Make::No) return std::nullopt;
    // The path names something, but no directory: a file, or a link where
    // links are refused. (A path through a file is the system's error.)
    if ((err == ENOTDIR || (err == ELOOP && !follow)) &&
        ::fstatat(AT_FDCWD, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      // A path through a file also gives ENOTDIR, but its fstatat fails, so it stays a LocalIo
      // error; with links refused, the link itself is examined and found to be no directory.
      return std::unexpected(refusal(DirFault::NotADirectory, path, st, rules.Fix));
    }
    return std::unexpected(PathError("open", path, err));
  }
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (const auto fault = faultOf(st)) {
    return std::unexpected(refusal(*fault, path, st, rules.Fix));
  }
  return std::optional<OwnDir>(OwnDir(std::move(fd), path));
}

std::expected<std::optional<OwnDir>, Error> OwnDir::Open(const std::string& path) {
  return Open(path, Rules{});
}

std::expected<std::vector<std::string>, Error> OwnDir::Names() {
  // Read from the descriptor itself, which stays this object's: no second
  // open of the directory, no DIR stream to close apart.
  if (read_ && ::lseek(fd_.Get(), 0, SEEK_SET) != 0) {
    return std::unexpected(PathError("read", path_, errno));
  }
  // The first call reads from offset 0 as opened; each later call rewinds first, so every call
  // lists every name.
  read_ = true;
  std::vector<std::string> out;
  alignas(struct dirent64) char buffer[32 * 1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd_.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path_, errno));
    }
    if (n == 0) return out;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length; d_reclen steps to the next.
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
  }
}

std::optional<Error> OwnDir::Sync() const {
  if (::fsync(fd_.Get()) != 0) return PathError("fsync", path_, errno);
  return std::nullopt;
}

std::string FixOwnSubdir(DirFault fault, const std::string& dir) {
  switch (fault) {
    case DirFault::NotADirectory:
      return "remove it, and the next run makes the directory";
    case DirFault::OtherOwner:
      return "give it to the user that runs kestrin (chown), or remove it";
    case DirFault::OthersMayWrite:
      return "let only its owner write to it (chmod 0700 " + dir + ")";
  }
  // Reached only for a value outside the three faults; refusal adds nothing for the empty text.
  return "";
}

}  // namespace kestrin
