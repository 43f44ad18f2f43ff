/*
 * Replaces a file in several steps: it creates a temporary name with O_EXCL, writes and optionally
 * fsyncs the text, closes or locks the file, and renames it over the target. Each step reached is
 * reported through the optional callback. Any failure before the rename succeeds removes the
 * temporary file and returns the error. A failed directory sync after the rename is returned in
 * NotSynced rather than as an error.
 */
#include "util/replace.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "util/lock.h"

namespace kestrin {

std::expected<Replaced, Error> ReplaceFile(const OwnDir& dir, const Replacement& how,
                                           std::string_view text,
                                           const std::function<void(ReplaceStep)>& at) {
  const auto step = [&at](ReplaceStep s) {
    if (at) at(s);
  };
  const std::string temp(how.Temp);
  const std::string name(how.Name);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  Fd file(::openat(dir.Get(), temp.c_str(), kFlags, 0600));
  // An existing temporary file is removed and creation is tried once more; a second failure is
  // reported.
  if (!file.Valid() && errno == EEXIST) {
    // Left by a writer that died: whoever may use this name holds its lock.
    ::unlinkat(dir.Get(), temp.c_str(), 0);
    file.Reset(::openat(dir.Get(), temp.c_str(), kFlags, 0600));
  }
  if (!file.Valid()) return std::unexpected(PathError("open", dir.PathOf(temp), errno));
  step(ReplaceStep::Created);

  std::optional<Error> failure;
  const auto fail = [&](std::string_view op, int err) {
    failure = PathError(op, dir.PathOf(temp), err);
  };
  if (const auto err = WriteAll(file.Get(), text)) {
    fail("write", *err);
  } else {
    step(ReplaceStep::Written);
    if (how.Synced == Sync::Durable) {
      if (::fsync(file.Get()) != 0) {
        fail("fsync", errno);
      } else {
        step(ReplaceStep::Synced);
      }
    }
  }
  if (!failure) {
    // With Lock, a non-blocking exclusive lock that someone else already holds counts as
    // EWOULDBLOCK.
    if (!how.Lock) {
      if (const auto err = file.Close()) fail("close", *err);
    } else if (const auto held = LockExclusive(file.Get(), kNoWait); !held || !*held) {
      // Nobody else knows the new file yet: only a failure keeps its lock.
      fail("flock", held ? EWOULDBLOCK : held.error());
    }
  }
  if (!failure) {
    step(ReplaceStep::Renaming);
    if (::renameat(dir.Get(), temp.c_str(), dir.Get(), name.c_str()) == 0) {
      step(ReplaceStep::Renamed);
    } else {
      fail("rename", errno);
      step(ReplaceStep::NotRenamed);
    }
  }
  if (failure) {
    ::unlinkat(dir.Get(), temp.c_str(), 0);
    return std::unexpected(std::move(*failure));
  }

  Replaced done{.File = std::move(file), .NotSynced = std::nullopt};
  if (how.Synced == Sync::Durable) {
    // The rename has already taken effect, so a failed directory sync cannot undo it and is only
    // reported.
    done.NotSynced = dir.Sync();
    if (!done.NotSynced) step(ReplaceStep::DirSynced);
  }
  return done;
}

}  // namespace kestrin
