// Directories and files that this user's runs may rely on. Whoever may
// write into a directory could plant a file there that a run would take for
// its own (a request sent as this system's values, counts that let a bound
// lapse, a named pipe that hangs every run), so each is used only when no
// one but its owner may write it, and that owner is this user: for a
// directory, this user or root, who may do anything anyway.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/path.h"

namespace kestrin {

// The effective user of this process, asked of the system once per run.
uid_t ThisUser();

// True for a regular file of this user that neither its group nor others
// may write: the only kind a run keeps its own state in.
bool IsOwnFile(const struct stat& st);

// Opens the entry `name` of the directory `dir` (a descriptor, or AT_FDCWD
// for a path) with `flags`, O_CREAT making it mode 0600, when it is an own
// file. An entry that is not one (a link, a named pipe, a device, a file of
// another user or that others may write) is not opened at all, so that no
// open can block or follow it: EPERM. Any other failure gives the errno of
// the open. The descriptor is close-on-exec and does not block.
std::expected<Fd, int> OpenOwnFile(int dir, const char* name, int flags);

// Why a directory is not used.
enum class DirFault {
  NotADirectory,   // a file, or a link where links are refused
  OtherOwner,      // owned by a user that is neither this one nor root
  OthersMayWrite,  // writable by its group or by others, sticky or not
};

// What to do about a directory the system makes itself in the spool (the
// discovery registry, the remembered redirects) that is not used: whatever
// is in its place may go.
std::string FixOwnSubdir(DirFault fault, const std::string& dir);

// A directory that only its owner may write into, owned by this user or
// root, open. It is checked once, on the descriptor opened, so that what is
// checked is what is used; the entries in it are reached through that
// descriptor or by its path.
class OwnDir {
 public:
  enum class Make {
    No,          // an absent directory is no error: Open gives nothing
    Last,        // made, mode 0700, when missing; its parent must exist
    WithParent,  // as Last, its parent made first, mode 0700, when missing
  };
  enum class Links {
    Follow,  // a link in its last element is followed: a path an operator names
    Refuse,  // a link there is NotADirectory: a path the system makes itself
  };
  struct Rules {
    Make Making = Make::No;
    Links LastLink = Links::Follow;
    // What to do about a fault, said after the refusal ("; " and the text);
    // nothing is said when it is null or gives an empty text.
    std::string (*Fix)(DirFault fault, const std::string& dir) = nullptr;
  };

  // Opens the directory `path` by `rules`. A directory refused is an error
  // of kind Refused that says why, "DIR: writable by its group or by
  // others, not used", then the fix; a failure of the system is of kind
  // LocalIo ("mkdir DIR: permission denied", "open DIR: ..."). Nothing when
  // it does not exist and Make::No.
  static std::expected<std::optional<OwnDir>, Error> Open(const std::string& path,
                                                          const Rules& rules);
  // By the default rules: nothing made, a link followed, no fix said.
  static std::expected<std::optional<OwnDir>, Error> Open(const std::string& path);

  OwnDir(OwnDir&&) noexcept = default;
  OwnDir& operator=(OwnDir&&) noexcept = default;
  OwnDir(const OwnDir&) = delete;
  OwnDir& operator=(const OwnDir&) = delete;
  ~OwnDir() = default;

  int Get() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  std::string PathOf(std::string_view name) const { return JoinPath(path_, name); }

  // Every entry name but "." and "..", in the order the system gives them.
  std::expected<std::vector<std::string>, Error> Names();

  // Syncs the directory, so that the names made, renamed or removed in it
  // are on the disk.
  std::optional<Error> Sync() const;

 private:
  OwnDir(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
  bool read_ = false;  // Names has moved the descriptor's offset
};

}  // namespace kestrin
