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
// Counts that are missing, torn, below zero or of a file that is not an own
// file (util/trust.h: this user's, that only it may write; it is replaced)
// are unknown, and the next trim
// takes them again from the directory. A change is marked on the counts
// before it is made and the mark is cleared with the new counts after it
// (Begin, Adjust): a run killed between the two leaves the mark, which the
// next run to take the lock finds, so that it knows the counts unknown and
// the next trim lists. Counts too low can still come from outside (a request
// written by hand or by an older build of this program): they are taken
// again from the directory after as many changes as the spool holds files
// (at least kRecountFloor), so that this costs each change about one file's
// share of a listing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/trust.h"

namespace kestrin::spool {

struct Counts {
  std::uint64_t Bytes = 0;    // of the files counted
  std::uint64_t Files = 0;    // requests and files set aside
  std::uint64_t Changes = 0;  // since the counts were last taken from the directory
  // Where the next request to drop is named in the order the last listing
  // left (see ReadOrder), as an offset into it.
  std::uint64_t OrderAt = 0;
  bool Pending = false;  // a change is being made

  bool operator==(const Counts&) const = default;
};

// The counts' file holds one line of this many bytes: a magic word, the
// counts in fixed-width decimal and a check value.
inline constexpr std::size_t kCountsTextLength = 148;

// The line that holds `counts`.
std::array<char, kCountsTextLength> CountsText(const Counts& counts);

// The counts that `text`, a counts' file read whole, holds; nothing for any
// other text (torn, cut, written over by hand, its check value wrong).
std::optional<Counts> ParseCounts(std::string_view text);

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
  // and made anew, its counts unknown. Counts a killed run left marked are
  // made unknown.
  static std::expected<Ledger, Error> Open(const std::string& dir);

  // The counts, or nothing when they are unknown.
  std::optional<Counts> Read() const;

  // Writes `counts` in place of those held.
  std::optional<Error> Write(const Counts& counts);

  // Marks the counts, when known, before a change to the files counted.
  std::optional<Error> Begin();

  // Adds `bytes` and `files` (either may be negative) to known counts, as
  // one change, and clears the mark of Begin. Counts that would go below
  // zero become unknown; unknown counts stay so.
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

// The order in which a trim drops files, as a listing of the whole spool
// found it (files set aside, then the requests oldest first), kept in the
// dot-file ".order" so that a spool held at its bound drops its oldest
// request without being listed again: a request kept since is newer than
// every one named there. Written and read only under the ledger's lock.
std::optional<Error> WriteOrder(const OwnDir& dir, const std::vector<std::string>& names);

// Removes the order file of `dir`, if there is one.
std::optional<Error> RemoveOrder(const std::string& dir);

// The names of the order file of `dir` from `offset` on, at most `count` of
// them, each with the offset just past it; nothing when there is no order
// that can be trusted. Fewer than `count` at its end.
struct Ordered {
  std::string Name;
  std::uint64_t Next = 0;
};
std::optional<std::vector<Ordered>> ReadOrder(const std::string& dir, std::uint64_t offset,
                                              std::size_t count);

}  // namespace kestrin::spool
