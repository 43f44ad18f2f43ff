// The registry's directory and files: Note, Told, Untell and Probe of
// discovery.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <functional>

#include "discovery/discovery.h"
#include "util/append.h"
#include "util/fd.h"
#include "util/owned_dir.h"

namespace kestrin::discovery {
namespace {

// How long a run waits for another's change of the registry: each holds the
// lock for one small read and write.
constexpr std::chrono::milliseconds kLockWait{2000};

constexpr std::string_view kTempPrefix = ".tmp-";

// The registry in the file `name` of the directory `dirFd`; nothing when
// there is none. An error of kind BadInput when it is no regular file of
// this user, too large, or no registry of `host`: it is rebuilt. One of kind
// Refused when it is a directory, which no file can be renamed over.
std::expected<std::optional<Registry>, Error> readFile(int dirFd, const std::string& path,
                                                       const std::string& name,
                                                       std::string_view host) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(PathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(Error(
        path + " is a directory, which no registry file can replace; remove it (rm -r " + path +
            "): until then the values of names it cannot vouch for are kept, and "
            "the next run makes the file anew with them",
        Error::Kind::Refused));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        Error(path + ": not a regular file of this user", Error::Kind::BadInput));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return std::unexpected(Error(path + ": larger than " + std::to_string(kMaxFileBytes) +
                                     " bytes, more than a registry holds",
                                 Error::Kind::BadInput));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  if (const auto err = ReadAll(fd.Get(), text)) {
    return std::unexpected(PathError("read", path, *err));
  }
  auto registry = Parse(text, host);
  if (!registry) return std::unexpected(registry.error().Prefixed(path + ": "));
  return std::optional<Registry>(std::move(*registry));
}

// Replaces the file `name` of `dirFd` with `text` whole; only the lock's
// holder writes, so one temporary name serves.
std::optional<Error> writeFile(int dirFd, const std::string& dir, const std::string& name,
                               const std::string& text) {
  return ReplaceFile(dirFd, dir, name, std::string(kTempPrefix) + name, text);
}

// What Update would plan with `known`, the registry as last read, for a run
// that can change nothing in it: names it holds as told go as they would,
// the others (all of them without a registry) are Unnoted, and no list is
// announced, so that none goes out without the names the file held.
Plan vouched(const std::optional<Registry>& known, std::span<const Seen> seen, std::int64_t now,
             const Settings& settings) {
  Registry copy = known.value_or(Registry{});
  bool changed = false;
  Plan plan = Update(copy, seen, now, settings, changed);
  for (Step& step : plan.Steps) {
    if (step.Refused) continue;
    if (!known || step.Untold) {
      step.Unnoted = true;
      step.Untold = false;
      step.NotBefore.reset();
    }
  }
  plan.Announcements.clear();
  return plan;
}

// Runs `change` on `host`'s registry under the lock and writes it back when
// it gives true.
std::optional<Error> changeFile(const Settings& settings, std::string_view host,
                                const std::function<bool(Registry&)>& change) {
  const std::string name = FileNameOf(host);
  const std::string path = settings.Dir + "/" + name;
  auto dirFd = OpenOwnedDir(settings.Dir, false);
  if (!dirFd) return std::move(dirFd.error());
  if (!dirFd->Valid()) return PathError("open", settings.Dir, ENOENT);
  const WriteLock lock(dirFd->Get(), kLockWait);
  if (!lock.Held()) {
    return Error(settings.Dir + ": another run held the lock for " +
                     std::to_string(kLockWait.count()) + " ms",
                 Error::Kind::Other);
  }
  auto read = readFile(dirFd->Get(), path, name, host);
  if (!read) return std::move(read.error());
  if (!*read) return PathError("open", path, ENOENT);
  if (!change(**read)) return std::nullopt;
  return writeFile(dirFd->Get(), settings.Dir, name, Render(**read));
}

}  // namespace

Noted Note(const Settings& settings, std::string_view host, std::span<const Seen> seen,
           std::int64_t now) {
  Noted noted;
  const std::string& dir = settings.Dir;
  const std::string name = FileNameOf(host);
  const std::string path = dir + "/" + name;
  const auto fail = [&](Error problem, const std::optional<Registry>& known) {
    noted.Problems.push_back(std::move(problem));
    noted.Planned = vouched(known, seen, now, settings);
    noted.Now = known;
    noted.Usable = false;
    return noted;
  };

  // Without the lock first: a run whose names are known and fresh ends here.
  auto opened = OpenOwnedDir(dir, false);
  if (!opened) return fail(std::move(opened.error()), std::nullopt);
  std::optional<Registry> unlocked;
  if (opened->Valid()) {
    if (auto read = readFile(opened->Get(), path, name, host); read && *read) {
      unlocked = std::move(**read);
      Registry registry = *unlocked;
      bool changed = false;
      Plan plan = Update(registry, seen, now, settings, changed);
      if (!changed) {
        noted.Planned = std::move(plan);
        noted.Now = std::move(registry);
        return noted;
      }
    }
  }

  Fd dirFd;
  if (opened->Valid()) {
    dirFd = std::move(*opened);
  } else {
    auto made = OpenOwnedDir(dir, true);
    if (!made) return fail(std::move(made.error()), std::nullopt);
    dirFd = std::move(*made);
  }
  const WriteLock lock(dirFd.Get(), kLockWait);
  if (!lock.Held()) {
    return fail(Error(dir + ": another run held the lock for " + std::to_string(kLockWait.count()) +
                          " ms; this run's new names are not noted, and their values are kept "
                          "until a later run has told the server of them",
                      Error::Kind::Other),
                unlocked);
  }
  Registry registry;
  registry.Host = std::string(host);
  bool rebuilt = false;
  bool absent = false;
  if (auto read = readFile(dirFd.Get(), path, name, host); !read) {
    if (read.error().Is(Error::Kind::Refused)) return fail(std::move(read.error()), std::nullopt);
    noted.Problems.push_back(read.error().Prefixed("rebuilt: "));
    rebuilt = true;
  } else if (*read) {
    registry = std::move(**read);
  } else {
    absent = true;
  }
  const std::optional<Registry> before = rebuilt ? std::nullopt : std::optional<Registry>(registry);
  bool changed = false;
  Plan plan = Update(registry, seen, now, settings, changed);
  if (changed || rebuilt) {
    if (auto failed = writeFile(dirFd.Get(), dir, name, Render(registry))) {
      return fail(failed->Prefixed("cannot be written, so the values of names it does not hold "
                                   "as told are kept until it can be: "),
                  before);
    }
  }
  noted.Planned = std::move(plan);
  noted.Now = std::move(registry);
  noted.Made = rebuilt || absent;
  return noted;
}

std::optional<Error> Told(const Settings& settings, std::string_view host, const Announcement& told,
                          std::int64_t at) {
  return changeFile(settings, host, [&](Registry& registry) {
    const Registry was = registry;
    MarkTold(registry, told, at);
    return !(registry == was);
  });
}

std::optional<Error> Untell(const Settings& settings, std::string_view host, Rule rule,
                            std::int64_t now) {
  return changeFile(settings, host,
                    [&](Registry& registry) { return MarkUntold(registry, rule, now, settings); });
}

std::expected<Survey, Error> Probe(const std::string& dir) {
  Survey survey;
  auto opened = OpenOwnedDir(dir, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!opened->Valid()) {
    survey.Absent = true;
    const std::string parent = ParentDir(dir);
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0 &&
        ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected(PathError("mkdir", dir, errno));
    }
    return survey;
  }
  if (::faccessat(opened->Get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(PathError("access", dir, errno));
  }
  const int dirFd = opened->Get();
  DIR* d = ::fdopendir(opened->Release());
  if (d == nullptr) return std::unexpected(PathError("open", dir, errno));
  while (const dirent* entry = ::readdir(d)) {
    const std::string entryName = entry->d_name;
    if (!entryName.starts_with("h-") && !entryName.starts_with("l-")) continue;
    ++survey.Hosts;
    struct stat st;
    if (::fstatat(dirFd, entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      survey.Unreplaceable.push_back(dir + "/" + entryName);
    }
  }
  ::closedir(d);
  return survey;
}

}  // namespace kestrin::discovery
