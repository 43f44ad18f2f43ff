// The spool: a directory of requests that could not be delivered, one file
// each, kept until a later run delivers them.
//
// A request is written whole under a temporary name, synced, renamed into
// place and the directory synced (Sync::Durable of util/replace.h), so that
// once Keep returns it survives a crash and no reader ever sees half of it.
// A run that sends a kept request first takes an exclusive lock on its file
// (Take), and removes the file only after the server's reply: two runs
// never send one request at the same time, and a run killed on the way
// loses nothing, since its lock ends with it.
//
// Names sort oldest first: "<nanoseconds since the epoch, 20 digits>-<pid>-<n>.req".
// Names that begin with a dot (files being written, files set aside, the
// spool's counts) are no kept requests.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sender/request.h"
#include "spool/record.h"
#include "util/error.h"
#include "util/fd.h"

namespace kestrin::spool {

// A kept request this run holds the lock of. The lock is released when the
// object goes; Remove takes the request out of the spool for good.
class Held {
 public:
  // `size` is that of the file `fd` as read whole.
  Held(Fd fd, std::string path, std::int64_t size, std::vector<sender::ItemValue> items,
       Marks marks = {});
  Held(Held&& other) noexcept = default;
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() = default;

  const std::vector<sender::ItemValue>& Items() const { return items_; }
  // The same, for a batch to move them into one request and back again
  // before anything else reads them, rather than copy each.
  std::vector<sender::ItemValue>& LentItems() { return items_; }
  const std::string& Path() const { return path_; }

  // Unlinks the file, still under the lock, so that no run can take it after,
  // and takes its size (that of the file held) off the spool's counts.
  std::optional<Error> Remove();

  // The marks the request was kept with.
  const Marks& Marked() const { return marks_; }

  // Writes the request again with `marks`, under its name and still under
  // the lock: whole under a temporary name, synced, renamed over it. A crash
  // leaves the request with its old marks or its new ones, never neither.
  std::optional<Error> Mark(const Marks& marks);

  // Renames the file, still under the lock, to ".bad-NAME", which no run
  // sends and the bound drops first; gives the new path.
  std::expected<std::string, Error> SetAside();

  // Nothing when this user may remove files from the request's directory;
  // otherwise why not (a read-only directory or file system, another owner's
  // sticky directory): a request that cannot be removed after delivery would
  // be delivered again by every later run.
  std::optional<Error> Removable() const;

 private:
  friend std::optional<Error> RemoveAll(std::span<Held> held);

  Fd fd_;  // holds the lock
  std::string path_;
  std::vector<sender::ItemValue> items_;
  Marks marks_;
  std::int64_t size_;  // of the file held, as read or written
};

// Removes every request of `held`, all of one spool, as Remove does each,
// under one lock of the spool's counts and as one change to them: what a
// batch the server took costs one unlink a request. Stops at the first file
// that cannot be removed, and says which; what was removed before it stays
// removed.
std::optional<Error> RemoveAll(std::span<Held> held);

// The kept requests in `dir`, oldest first. A directory that does not exist
// holds none. This is one directory read: the whole cost of an empty spool.
// A directory that others may write into (writable by its group or by
// anyone, or owned by a user other than this one or root: util/trust.h) is
// refused, since a request planted there would be sent as this system's.
std::expected<std::vector<std::string>, Error> List(const std::string& dir);

// Keeps `items` as a new request in `dir`, made (mode 0700) when missing, and
// gives the path of its file once the file and its name are on disk. A
// directory that List refuses is refused here too, with the same error.
// `marks` go with the request (record.h).
std::expected<std::string, Error> Keep(const std::string& dir,
                                       std::span<const sender::ItemValue> items,
                                       const Marks& marks = {});

// A request kept only for as long as this run might crash: under a
// request's name, so that a later run sends it when this one ends without
// removing it, and locked, so that no run sends it meanwhile (the lock ends
// with the process). It is neither synced nor counted: a crash of the
// process loses nothing the kernel holds, and a file left so is counted
// when the spool is next counted from its listing. Removed when it goes.
class Interim {
 public:
  Interim() = default;
  Interim(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Interim(Interim&&) noexcept = default;
  Interim& operator=(Interim&&) = delete;
  Interim(const Interim&) = delete;
  Interim& operator=(const Interim&) = delete;
  ~Interim() { Remove(); }

  const std::string& Path() const { return path_; }

  // Unlinks the file, still under the lock; nothing once it is gone.
  void Remove();

 private:
  Fd fd_;  // holds the lock
  std::string path_;
};

// Keeps `items` in `dir` as an Interim, by the rules Keep applies to the
// directory.
std::expected<Interim, Error> KeepInterim(const std::string& dir,
                                          std::span<const sender::ItemValue> items);

// Takes the request `name` of `dir` for sending. Nothing when another run holds
// it or has removed it. An entry that is no whole request, or no regular file
// of this user (a named pipe, a socket, a device, a link, another user's
// file, one this user may not read), is moved aside, as ".bad-NAME", and
// given as an error of kind BadInput: it would never be delivered. Such an
// entry is never opened in a way that could block.
std::expected<std::optional<Held>, Error> Take(const std::string& dir, const std::string& name);

struct Dropped {
  std::size_t Requests = 0;
  std::size_t Values = 0;
};

// Removes files set aside and then the oldest requests until the files of
// the spool hold at most `limit` bytes in all. The spool's counts (see
// spool/ledger.h) say whether they do: only counts above `limit`, unknown,
// or due to be taken again make it list the directory, which counts anew. Requests that another run
// holds are left alone: it is sending them. A file that no run may send
// (another user's, one this user may not read) goes unread, counted as a
// request of no values. Temporary files of runs that died while writing, an
// hour old or more, go as well, when the directory is listed.
std::expected<Dropped, Error> Trim(const std::string& dir, std::uint64_t limit);

// The bound in bytes that SpoolMaxBytes sets: a limit below zero keeps
// nothing, as 0 does.
std::uint64_t Bound(std::int64_t spoolMaxBytes);

// The item values of the kept requests in `dir` for which `wanted` is true,
// oldest first, read without their locks, as Probe reads them; none from a
// directory List refuses. Changes nothing.
std::vector<sender::ItemValue> KeptItems(
    const std::string& dir, const std::function<bool(const sender::ItemValue&)>& wanted);

// One file of a spool as ReadKept found it.
struct KeptFile {
  std::string Name;
  std::vector<sender::ItemValue> Items;  // none for a file set aside that is no whole request
  Marks Marked;
  std::int64_t Changed = 0;  // when it was last written: kept, or marked after a try
  std::uint64_t Bytes = 0;
};

struct Contents {
  std::vector<KeptFile> Requests;  // whole requests a run may send, oldest first
  std::vector<KeptFile> SetAside;  // ".bad-" entries, never sent, by name
};

// The requests kept in `dir` with their marks, and the files set aside, read
// without their locks, so that no run waits for the reader; changes nothing.
// A file that goes while the directory is read (sent, dropped) is left out,
// as is an entry a run would set aside when it met it. An absent directory
// holds nothing; one that List refuses is refused.
std::expected<Contents, Error> ReadKept(const std::string& dir);

// What a spool holds, as the runs of this user would find it.
struct Survey {
  bool Absent = false;                   // made by the first request kept
  std::size_t Requests = 0;              // whole requests a run may send
  std::size_t Values = 0;                // their item values
  std::uint64_t Bytes = 0;               // of those requests and of the files set aside
  std::optional<std::time_t> OldestAge;  // seconds since the oldest request was kept
  std::size_t SetAside = 0;              // ".bad-" entries, never sent
  std::size_t Odd = 0;                   // request names a run would set aside when met
  // The bytes the spool's counts give, which a run that keeps a request
  // checks the bound against; nothing when they are unknown (the next trim
  // counts again). They match Bytes but for a run changing the spool at the
  // time, or files that runs did not write.
  std::optional<std::uint64_t> CountedBytes;
};

// Whether runs of this user can keep requests in `dir` and re-send them, by
// the rules List and Keep apply, and what it holds. Takes no lock, changes
// nothing.
std::expected<Survey, Error> Probe(const std::string& dir);

}  // namespace kestrin::spool
