// The counts of a spool: how many bytes its files hold, so that a run that
// keeps a request knows whether the bound is passed without listing the
// directory.
//
// They live in the dot-file ".count" of the spool, one fixed-width line with
// a check value, and are read and changed only under an exclusive flock of
// that file. Every change to the files counted (a request kept, removed,
// dropped by the bound) is made under the same lock, so the counts follow
// the directory. What they count is what the bound counts: the regular files
// with a request's name and those set aside (".bad-"); files being written
// and the dot-files of the spool are not.
//
// Counts that are missing, torn, below zero or of a file that is not this
// user's own regular file (which is replaced) are unknown, and the next trim
// takes them again from the directory. The order of each change keeps any
// error on the safe side: a request is counted before its rename into place
// and uncounted after its unlink, so a run killed between the two leaves the
// counts too high (a trim comes early and counts again), never too low.
// Counts too low can still come from outside (a request written by hand or
// by an older build of this program): they are taken again from the
// directory after as many changes as the spool holds files (at least
// kRecountFloor), so that this costs each change one file's share of a
// listing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace kestrin::spool {

struct Counts {
  std::uint64_t Bytes = 0;    // of the files counted
  std::uint64_t Files = 0;    // requests and files set aside
  std::uint64_t Changes = 0;  // since the counts were last taken from the directory
};

inline constexpr std::uint64_t kRecountFloor = 1000;

// Whether counts kept by changes alone are due to be taken again from the
// directory.
bool RecountDue(const Counts& counts);

// The counts' file of one spool, held under its lock while the object lives.
class Ledger {
 public:
  // Opens the counts' file of the spool directory `dir` (made, mode 0600,
  // when missing), and waits for its lock. An entry of that name that is no
  // regular file of this user that only this user may write (a link, a
  // named pipe, another user's file) is never opened as one: it is removed
  // and made anew, its counts unknown.
  static std::expected<Ledger, Error> Open(const std::string& dir);

  // The counts, or nothing when they are unknown.
  std::optional<Counts> Read() const;

  // Writes `counts` in place of those held.
  std::optional<Error> Write(const Counts& counts);

  // Adds `bytes` and `files` (either may be negative) to known counts, as
  // one change. Counts that would go below zero become unknown; unknown
  // counts stay so.
  std::optional<Error> Adjust(std::int64_t bytes, std::int64_t files);

  // Makes the counts unknown, so that the next trim takes them again.
  std::optional<Error> Forget();

 private:
  Ledger(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;  // holds the lock
  std::string path_;
};

// The counts of the spool `dir` as they stand, read without the lock; nothing
// when there are none that can be read.
std::optional<Counts> PeekCounts(const std::string& dir);

}  // namespace kestrin::spool
