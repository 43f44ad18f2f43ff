#include "spool/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <span>
#include <string_view>

#include "spool/ledger.h"
#include "spool/record.h"
#include "util/fd.h"
#include "util/lock.h"
#include "util/path.h"
#include "util/replace.h"
#include "util/trust.h"

namespace kestrin::spool {
namespace {

constexpr std::string_view kSuffix = ".req";
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kBadPrefix = ".bad-";
constexpr std::time_t kStaleTemp = 3600;  // seconds

bool isRequestName(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

// Where the entry `name` of `dir` goes when it is set aside: ".bad-NAME",
// which no run sends.
std::string asideOf(std::string_view dir, std::string_view name) {
  return JoinPath(dir, std::string(kBadPrefix) + std::string(name));
}

// The spool directory `dir`, open, when only its owner may write into it
// and that is this user or root (util/trust.h): anyone else could plant a
// request there that would be sent to the server as this system's values,
// or a file that is no request at all. Runs that keep and runs that re-send
// ask the same question. Nothing when it does not exist.
std::expected<std::optional<OwnDir>, Error> openSpool(const std::string& dir) {
  return OwnDir::Open(dir);
}

// Why an entry of the spool is no request a run may send, if it is not:
// only regular files of this user are. Anything else is set aside unread.
std::optional<std::string> oddity(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ThisUser()) {
    return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  return std::nullopt;
}

// Opens and locks the file `name` of `dir` without waiting. Nothing when it is
// gone or another run holds it. An entry that is no request a run may send (a
// named pipe, a socket, a device, a link, another user's file, one this user
// may not read) is never opened so that it could block, and fails with kind
// BadInput and the reason alone.
struct Locked {
  Fd File;
  std::size_t Size = 0;  // as the locked file's fstat said
};
std::expected<std::optional<Locked>, Error> lock(const std::string& path) {
  const auto odd = [](std::string why) {
    return std::unexpected(Error(std::move(why), Error::Kind::BadInput));
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("stat", path, errno));
  }
  if (auto why = oddity(st)) return odd(*why);
  // Without blocking, should it have been swapped for a named pipe since.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP || err == ENXIO || err == EACCES || err == EPERM) {
      return odd("cannot be opened for reading: " + ErrnoText(err));
    }
    return std::unexpected(PathError("open", path, err));
  }
  const auto held = LockExclusive(fd.Get(), kNoWait);
  if (!held) return std::unexpected(PathError("flock", path, held.error()));
  if (!*held) return std::nullopt;
  // Removed by the run that held it between our open and our lock.
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (st.st_nlink == 0) return std::nullopt;
  if (auto why = oddity(st)) return odd(*why);
  return std::optional<Locked>(std::in_place, std::move(fd), static_cast<std::size_t>(st.st_size));
}

// The file `fd`, `size` bytes long as its fstat said, read whole as ReadAll
// reads it: into `small` when it fits there with a byte to spare (which
// shows that the file holds no more), otherwise into `large`.
std::expected<std::string_view, int> readRecord(int fd, std::size_t size, std::span<char> small,
                                                std::string& large) {
  if (size < small.size()) {
    std::size_t got = 0;
    while (got < small.size()) {
      const std::size_t asked = small.size() - got;
      const ssize_t n = ::read(fd, small.data() + got, asked);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      got += static_cast<std::size_t>(n);
      if (n == 0 || (got >= size && static_cast<std::size_t>(n) < asked)) {
        return std::string_view(small.data(), got);
      }
    }
    // Grown past what fits since its fstat: the rest read to its end.
    large.assign(small.data(), got);
    if (const auto err = ReadAll(fd, large)) return std::unexpected(*err);
    return std::string_view(large);
  }
  if (const auto err = ReadAll(fd, large, size)) return std::unexpected(*err);
  return std::string_view(large);
}

// Renames the entry `name` of `dir` to ".bad-NAME", which no run sends, and
// gives the error that says so.
Error setAside(const std::string& dir, const std::string& name, const std::string& why) {
  const std::string path = JoinPath(dir, name);
  const std::string aside = asideOf(dir, name);
  // Under the lock of the counts, so that a trim's listing does not meet it
  // under both names or neither. It may be a file no keeping counted (one
  // written by hand, another user's): the counts are taken again.
  auto ledger = Ledger::Open(dir);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return Error(path + ": " + why + ", not set aside: " + ErrnoText(errno), Error::Kind::BadInput);
  }
  if (ledger) ledger->Forget();
  return Error(path + ": " + why + ", set aside as " + aside, Error::Kind::BadInput);
}

std::string newName() {
  static std::atomic<unsigned> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto nanos = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL +
                     static_cast<unsigned long long>(now.tv_nsec);
  char text[64];
  std::snprintf(text, sizeof text, "%020llu-%d-%u", nanos, static_cast<int>(::getpid()), counter++);
  return text;
}

// The spool directory `dir` open for keeping a request in, made (mode 0700)
// when missing. What re-sending would refuse is not kept: it would never
// be sent, and the bound would not hold there.
std::expected<OwnDir, Error> keepingDir(const std::string& dir) {
  auto opened = OwnDir::Open(dir, {.Making = OwnDir::Make::Last});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(**opened);
}

// The spool's counts kept across a replacement in it: their lock taken just
// before the rename and given up just after it, so that it is held for the
// rename alone, and the change counted under it. Without counts that can
// be kept the next trim lists the spool, as it would anyway.
struct Counting {
  const std::string& Dir;
  std::int64_t Bytes = 0;  // added once renamed
  std::int64_t Files = 0;
  std::optional<Ledger> Held;

  void At(ReplaceStep step) {
    if (step == ReplaceStep::Renaming) {
      if (auto ledger = Ledger::Open(Dir)) {
        Held.emplace(std::move(*ledger));
        Held->Begin();
      }
      return;
    }
    if (!Held || (step != ReplaceStep::Renamed && step != ReplaceStep::NotRenamed)) return;
    if (step == ReplaceStep::NotRenamed) {
      Held->Adjust(0, 0);
    } else {
      Held->Adjust(Bytes, Files);
    }
    Held.reset();
  }
};

// Drops `name` of `dir` for the bound, unless another run holds it: read
// for its values when it can be, unread when no run may send it. Gives the
// bytes it held, or nothing when it is held or gone.
struct Drop {
  std::uint64_t Bytes = 0;
  std::size_t Values = 0;
};
std::expected<std::optional<Drop>, Error> dropOne(const std::string& dir, const std::string& name) {
  const std::string path = JoinPath(dir, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("stat", path, errno));
  }
  Drop drop{.Bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0};
  auto locked = lock(path);
  if (locked) {
    if (!*locked) return std::nullopt;
    drop.Bytes = (*locked)->Size;
    // A file that no longer decodes still counts as a request of no values.
    std::string text;
    if (!ReadAll((*locked)->File.Get(), text, (*locked)->Size)) {
      if (auto items = Decode(text)) drop.Values = items->size();
    }
  } else if (!locked.error().Is(Error::Kind::BadInput)) {
    return std::unexpected(std::move(locked.error()));
  }
  // A file no run may send, another user's or one this user may not read,
  // goes unread: the bound holds whatever its owner or mode.
  if (::unlink(path.c_str()) != 0) return std::unexpected(PathError("unlink", path, errno));
  return drop;
}

// Names in the order file that are gone (sent since, or dropped) before a
// trim lists the spool instead.
constexpr std::size_t kStaleOrder = 256;

// Trims by the order the last listing left, with the counts `counts` above
// `limit`: no listing. Adds what it drops to `dropped`, and gives false when
// that order runs out or is of no more use before the bound holds; the
// caller then lists.
std::expected<bool, Error> trimOrdered(const std::string& dir, std::uint64_t limit, Ledger& ledger,
                                       Counts counts, Dropped& dropped) {
  std::size_t stale = 0;
  while (counts.Bytes > limit) {
    const auto batch = ReadOrder(dir, counts.OrderAt, 16);
    if (!batch || batch->empty()) return false;
    for (const Ordered& entry : *batch) {
      if (counts.Bytes <= limit) break;
      const bool aside = entry.Name.starts_with(kBadPrefix);
      if (entry.Name.find('/') != std::string::npos || (!aside && !isRequestName(entry.Name))) {
        return false;
      }
      if (!counts.Pending) {
        // Cleared once the drops are counted: a run killed before leaves
        // the counts unknown.
        counts.Pending = true;
        if (auto err = ledger.Write(counts)) return std::unexpected(std::move(*err));
      }
      auto drop = dropOne(dir, entry.Name);
      if (!drop) return std::unexpected(std::move(drop.error()));
      counts.OrderAt = entry.Next;
      if (!*drop) {
        if (++stale > kStaleOrder) return false;
        continue;
      }
      ++dropped.Requests;
      dropped.Values += (*drop)->Values;
      if ((*drop)->Bytes > counts.Bytes || counts.Files == 0) return false;  // wrong: list
      counts.Bytes -= (*drop)->Bytes;
      --counts.Files;
      ++counts.Changes;
    }
  }
  counts.Pending = false;
  if (auto err = ledger.Write(counts)) return std::unexpected(std::move(*err));
  return true;
}

// Trim by a listing of the whole spool, which also gives the counts anew
// to `ledger`, when there is one.
std::expected<Dropped, Error> trimListed(OwnDir& spool, std::uint64_t limit, Ledger* ledger) {
  const std::string& dir = spool.Path();
  auto all = spool.Names();
  if (!all) return std::unexpected(std::move(all.error()));
  SortNames(*all);
  const std::time_t now = std::time(nullptr);
  struct Sized {
    std::string Name;
    std::uint64_t Size;
  };
  // Files set aside go first: no run sends them. Then the oldest requests.
  std::vector<Sized> aside;
  std::vector<Sized> requests;
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  for (const std::string& name : *all) {
    struct stat st;
    const std::string path = JoinPath(dir, name);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.starts_with(kTempPrefix)) {
      if (now - st.st_mtime >= kStaleTemp) ::unlink(path.c_str());
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (name.starts_with(kBadPrefix)) {
      aside.push_back({name, size});
    } else if (isRequestName(name)) {
      requests.push_back({name, size});
    } else {
      continue;
    }
    total += size;
    ++files;
  }
  std::vector<Sized> order = std::move(aside);
  order.insert(order.end(), requests.begin(), requests.end());
  Dropped dropped;
  std::size_t next = 0;
  if (ledger && total > limit) ledger->Begin();
  for (const Sized& request : order) {
    if (total <= limit) break;
    ++next;
    auto drop = dropOne(dir, request.Name);
    if (!drop) return std::unexpected(std::move(drop.error()));
    if (!*drop) continue;
    total -= std::min(total, request.Size);
    --files;
    ++dropped.Requests;
    dropped.Values += (*drop)->Values;
  }
  if (ledger) {
    // What is left, in the order the next trims drop it, for a spool held at
    // its bound; one below it lists again when it gets there.
    std::vector<std::string> left;
    if (next > 0) {
      left.reserve(order.size() - next);
      for (std::size_t i = next; i < order.size(); ++i) left.push_back(std::move(order[i].Name));
    }
    if (next > 0 ? WriteOrder(spool, left) : RemoveOrder(dir)) {
      ledger->Forget();
    } else {
      ledger->Write({.Bytes = total, .Files = files, .Changes = 0, .OrderAt = 0});
    }
  }
  return dropped;
}

}  // namespace

Held::Held(Fd fd, std::string path, std::int64_t size, std::vector<sender::ItemValue> items,
           Marks marks)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      items_(std::move(items)),
      marks_(marks),
      size_(size) {}

std::optional<Error> Held::Remove() { return RemoveAll(std::span<Held>(this, 1)); }

std::optional<Error> RemoveAll(std::span<Held> held) {
  if (held.empty()) return std::nullopt;
  // Uncounted only by the run that unlinked them, under one lock of the
  // counts and one change: a run killed among the unlinks leaves the mark
  // of Begin, and the next trim counts the spool anew.
  auto ledger = Ledger::Open(ParentOf(held.front().path_));
  if (ledger) ledger->Begin();
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  std::optional<Error> failure;
  for (Held& one : held) {
    if (::unlink(one.path_.c_str()) != 0) {
      if (errno == ENOENT) continue;
      // A request that stays is sent again: the caller stops there.
      failure = PathError("unlink", one.path_, errno);
      break;
    }
    ++files;
    bytes += one.size_;
  }
  if (ledger) ledger->Adjust(-bytes, -files);
  return failure;
}

std::expected<std::vector<std::string>, Error> List(const std::string& dir) {
  auto spool = openSpool(dir);
  if (!spool) return std::unexpected(std::move(spool.error()));
  if (!*spool) return std::vector<std::string>{};
  auto all = (*spool)->Names();
  if (!all) return all;
  std::erase_if(*all, [](const std::string& name) { return !isRequestName(name); });
  SortNames(*all);
  return all;
}

std::expected<std::string, Error> Keep(const std::string& dir,
                                       std::span<const sender::ItemValue> items,
                                       const Marks& marks) {
  auto spool = keepingDir(dir);
  if (!spool) return std::unexpected(std::move(spool.error()));
  const std::string name = newName();
  const std::string temp = std::string(kTempPrefix) + name;
  const std::string request = name + std::string(kSuffix);
  const std::string encoded = Encode(items, marks);
  Counting counting{
      .Dir = dir, .Bytes = static_cast<std::int64_t>(encoded.size()), .Files = 1, .Held = {}};
  auto kept = ReplaceFile(*spool, {.Temp = temp, .Name = request, .Synced = Sync::Durable}, encoded,
                          [&counting](ReplaceStep step) { counting.At(step); });
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (kept->NotSynced) return std::unexpected(std::move(*kept->NotSynced));
  return spool->PathOf(request);
}

void Interim::Remove() {
  if (!fd_.Valid()) return;
  ::unlink(path_.c_str());
  fd_ = Fd();
}

std::expected<Interim, Error> KeepInterim(const std::string& dir,
                                          std::span<const sender::ItemValue> items) {
  auto spool = keepingDir(dir);
  if (!spool) return std::unexpected(std::move(spool.error()));
  const std::string name = newName();
  const std::string request = name + std::string(kSuffix);
  // Locked before it takes a request's name, so that no run sends it
  // meanwhile; never synced, since it is to outlive only a crash of this
  // process.
  auto kept = ReplaceFile(*spool,
                          {.Temp = std::string(kTempPrefix) + name,
                           .Name = request,
                           .Synced = Sync::None,
                           .Lock = true},
                          Encode(items));
  if (!kept) return std::unexpected(std::move(kept.error()));
  return Interim(std::move(kept->File), spool->PathOf(request));
}

std::expected<std::optional<Held>, Error> Take(const std::string& dir, const std::string& name) {
  std::string path = JoinPath(dir, name);
  auto locked = lock(path);
  if (!locked) {
    if (!locked.error().Is(Error::Kind::BadInput))
      return std::unexpected(std::move(locked.error()));
    return std::unexpected(setAside(dir, name, locked.error().Message()));
  }
  if (!*locked) return std::nullopt;
  // Most records are a few hundred bytes: read on the stack, with no
  // buffer made for each.
  char small[4096];
  std::string large;
  auto text = readRecord((*locked)->File.Get(), (*locked)->Size, small, large);
  if (!text) return std::unexpected(PathError("read", path, text.error()));
  auto record = DecodeRecord(*text);
  if (!record) return std::unexpected(setAside(dir, name, record.error().Message()));
  return std::optional<Held>(std::in_place, std::move((*locked)->File), std::move(path),
                             static_cast<std::int64_t>(text->size()), std::move(record->Items),
                             record->Marked);
}

std::expected<Dropped, Error> Trim(const std::string& dir, std::uint64_t limit) {
  auto spool = openSpool(dir);
  if (!spool) return std::unexpected(std::move(spool.error()));
  if (!*spool) return Dropped{};
  // Held to the end: no request is kept or removed while the spool is
  // listed, so the counts written after it are those of the directory.
  auto ledger = Ledger::Open(dir);
  if (ledger) {
    const auto counts = ledger->Read();
    if (counts && !RecountDue(*counts)) {
      if (counts->Bytes <= limit) return Dropped{};
      Dropped dropped;
      auto done = trimOrdered(dir, limit, *ledger, *counts, dropped);
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done) return dropped;
      // The listing finds the rest.
      auto rest = trimListed(**spool, limit, &*ledger);
      if (!rest) return rest;
      return Dropped{dropped.Requests + rest->Requests, dropped.Values + rest->Values};
    }
  }
  return trimListed(**spool, limit, ledger ? &*ledger : nullptr);
}

std::uint64_t Bound(std::int64_t spoolMaxBytes) {
  // A limit below zero keeps nothing, as 0 does.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, spoolMaxBytes));
}

namespace {

// The record of the request at `path` (whose lstat is `st`), read without
// its lock: a run sending it meanwhile changes nothing here. Nothing for what
// is no whole request of this user, or is gone (`gone`).
std::optional<Record> peek(const std::string& path, const struct stat& st, bool& gone) {
  if (oddity(st)) return std::nullopt;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) {
    gone = errno == ENOENT;
    return std::nullopt;
  }
  std::string text;
  if (ReadAll(fd.Get(), text, static_cast<std::size_t>(st.st_size))) return std::nullopt;
  auto record = DecodeRecord(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Each entry of `spool` whose name `wanted` takes, in name order, given to
// `each` with its path and lstat. One that lstat does not find is left out:
// gone meanwhile, sent or dropped.
using Entry =
    std::function<void(const std::string& name, const std::string& path, const struct stat& st)>;
std::optional<Error> walk(OwnDir& spool, bool (*wanted)(std::string_view), const Entry& each) {
  auto all = spool.Names();
  if (!all) return std::move(all.error());
  SortNames(*all);
  for (const std::string& name : *all) {
    if (!wanted(name)) continue;
    const std::string path = JoinPath(spool.Path(), name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    each(name, path, st);
  }
  return std::nullopt;
}

bool keptOrAside(std::string_view name) {
  return name.starts_with(kBadPrefix) || isRequestName(name);
}

}  // namespace

std::vector<sender::ItemValue> KeptItems(
    const std::string& dir, const std::function<bool(const sender::ItemValue&)>& wanted) {
  std::vector<sender::ItemValue> out;
  auto spool = openSpool(dir);
  if (!spool || !*spool) return out;
  // A listing that fails has given nothing yet: none.
  walk(**spool, isRequestName,
       [&](const std::string&, const std::string& path, const struct stat& st) {
         bool gone = false;
         auto record = peek(path, st, gone);
         if (!record) return;
         for (sender::ItemValue& item : record->Items) {
           if (wanted(item)) out.push_back(std::move(item));
         }
       });
  return out;
}

std::expected<Contents, Error> ReadKept(const std::string& dir) {
  Contents contents;
  auto spool = openSpool(dir);
  if (!spool) return std::unexpected(std::move(spool.error()));
  if (!*spool) return contents;  // never made: nothing kept
  auto listed =
      walk(**spool, keptOrAside,
           [&contents](const std::string& name, const std::string& path, const struct stat& st) {
             const bool aside = name.starts_with(kBadPrefix);
             KeptFile file{name,
                           {},
                           {},
                           static_cast<std::int64_t>(st.st_mtime),
                           static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))};
             bool gone = false;
             auto record = peek(path, st, gone);
             if (record) {
               file.Items = std::move(record->Items);
               file.Marked = record->Marked;
             }
             if (aside) {
               // Whole or not, so that what it held can be read and sent by hand.
               if (!gone) contents.SetAside.push_back(std::move(file));
             } else if (record) {
               contents.Requests.push_back(std::move(file));
             }  // else gone, or set aside by the next run that meets it
           });
  if (listed) return std::unexpected(std::move(*listed));
  return contents;
}

std::expected<Survey, Error> Probe(const std::string& dir) {
  Survey survey;
  auto spool = openSpool(dir);
  if (!spool) return std::unexpected(std::move(spool.error()));
  if (!*spool) {
    // The first request kept makes it, in its parent.
    const std::string parent = ParentOf(dir);
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected(PathError("mkdir", dir, errno));
    }
    survey.Absent = true;
    return survey;
  }
  if (const auto counts = PeekCounts(dir)) survey.CountedBytes = counts->Bytes;
  if (::faccessat(AT_FDCWD, dir.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(PathError("access", dir, errno));
  }
  const std::time_t now = std::time(nullptr);
  // Every entry is stat'ed, and the names sorted out after.
  auto listed = walk(
      **spool, [](std::string_view) { return true; },
      [&](const std::string& name, const std::string& path, const struct stat& st) {
        if (name.starts_with(kTempPrefix)) return;
        const bool aside = name.starts_with(kBadPrefix);
        if (!aside && !isRequestName(name)) return;
        if (S_ISREG(st.st_mode)) survey.Bytes += static_cast<std::uint64_t>(st.st_size);
        if (aside) {
          ++survey.SetAside;
          return;
        }
        bool gone = false;
        const auto record = peek(path, st, gone);
        if (!record) {
          if (!gone) ++survey.Odd;
          return;
        }
        ++survey.Requests;
        survey.Values += record->Items.size();
        const std::time_t age = std::max<std::time_t>(0, now - st.st_mtime);
        survey.OldestAge = std::max(survey.OldestAge.value_or(0), age);
      });
  if (listed) return std::unexpected(std::move(*listed));
  return survey;
}

std::optional<Error> Held::Mark(const Marks& marks) {
  const std::string dir = ParentOf(path_);
  auto spool = openSpool(dir);
  if (!spool) return std::move(spool.error());
  if (!*spool) return PathError("open", dir, ENOENT);
  const std::string encoded = Encode(items_, marks);
  Counting counting{.Dir = dir,
                    .Bytes = static_cast<std::int64_t>(encoded.size()) - size_,
                    .Files = 0,
                    .Held = {}};
  // Locked before it takes the name: the new file is this run's alone
  // until it is in place, and no other run can take it after.
  auto marked = ReplaceFile(**spool,
                            {.Temp = std::string(kTempPrefix) + newName(),
                             .Name = BaseName(path_),
                             .Synced = Sync::Durable,
                             .Lock = true},
                            encoded, [&counting](ReplaceStep step) { counting.At(step); });
  if (!marked) return std::move(marked.error());
  fd_ = std::move(marked->File);  // the lock now held is the new file's
  marks_ = marks;
  size_ = static_cast<std::int64_t>(encoded.size());
  return std::move(marked->NotSynced);
}

std::expected<std::string, Error> Held::SetAside() {
  std::string aside = asideOf(ParentOf(path_), BaseName(path_));
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    return std::unexpected(PathError("rename", path_, errno));
  }
  return aside;
}

std::optional<Error> Held::Removable() const {
  const std::string dir = ParentOf(path_);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Error(dir + ": kept requests cannot be removed after delivery: " + ErrnoText(errno),
                 Error::Kind::LocalIo, errno);
  }
  return std::nullopt;
}

}  // namespace kestrin::spool
