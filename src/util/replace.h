// Replacing a file whole. The new content is written to a new file under a
// temporary name in the same directory, then renamed over the name it is to
// have. A rename within one directory is atomic: whoever opens the name, at
// any moment, and a run that starts after any crash, finds the whole old
// file or the whole new one, never a mix and never a part.
//
// What is synced when, by Sync:
//
//   step                          Durable                      None
//   1 the temporary file made     -                            -
//   2 the text written            fsync'ed: its bytes reach    -
//                                 the disk before any name
//                                 points at them
//   3 renamed over the name       -                            -
//   4 done                        the directory fsync'ed: the  -
//                                 rename reaches the disk
//
// What a crash leaves:
//
// - The process killed (or failing) at any step: before 3, the old file
//   under the name; from 3 on, the new one. The kernel holds every byte
//   written, whatever the Sync. A temporary file killed before 3 is left
//   behind (a failure removes its own); its name is the caller's to clean.
// - The system losing power, Durable: before 3, the old file; after 4 has
//   returned, the new one; between, either, whole. None: the old, the new,
//   or, on file systems that do not write a file's data before a rename
//   that replaces another (ext4 with data=writeback, XFS), the name on an
//   empty or cut file. So None serves only files that need outlive the
//   process alone (the kernel keeps them), or that a reader takes as
//   unknown when they do not read whole.
//
// Durable is for what must not be lost once the call returns: a kept
// request, its marks, the registry of names told.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"
#include "util/trust.h"

namespace kestrin {

enum class Sync { None, Durable };

// The steps of a replacement, in their order; Synced and DirSynced only
// with Sync::Durable, Renamed or NotRenamed once, as the rename went.
enum class ReplaceStep {
  Created,     // the temporary file made, empty
  Written,     // it holds the whole text
  Synced,      // and its bytes are on the disk
  Renaming,    // about to take the name: the new file is complete and closed, or locked
  Renamed,     // the name is the new file's
  NotRenamed,  // the rename failed: the temporary file goes next, the old stays
  DirSynced,   // the rename is on the disk
};

struct Replacement {
  // A name for the new file while it is written. One of a kind per writer
  // (as a kept request's is), or one the caller holds a lock for: a file
  // left under it by a writer that died is replaced.
  std::string_view Temp;
  std::string_view Name;  // the name replaced, or made when there is none
  Sync Synced = Sync::Durable;
  // The new file locked (flock, exclusive) before it takes the name and its
  // descriptor handed back holding the lock, so that no other run can take
  // it the moment it appears. Otherwise it is closed before the rename, and
  // a failure to close (a file system that reports a write only then) fails
  // the replacement.
  bool Lock = false;
};

struct Replaced {
  Fd File;  // the new file with its lock, when Lock; empty otherwise
  // The name is the new file's, but the directory could not be synced: a
  // power loss may yet bring back the old one.
  std::optional<Error> NotSynced;
};

// Replaces `how.Name` of `dir` with a file of `text`, mode 0600, by the
// steps above; `at` is called at each, for a caller that does something
// between them (counts a file under a lock held across the rename alone)
// and for tests that stop the writer there. An error names the step's call
// and the temporary file ("write DIR/.tmp-x: no space left on device"); the
// temporary file is removed then, and the old file is untouched.
std::expected<Replaced, Error> ReplaceFile(const OwnDir& dir, const Replacement& how,
                                           std::string_view text,
                                           const std::function<void(ReplaceStep)>& at = {});

}  // namespace kestrin
