// The registry's directory and files: Note, Told, Untell and Probe of
// discovery.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <functional>

#include "discovery/discovery.h"
#include "util/fd.h"
#include "util/lock.h"
#include "util/path.h"
#include "util/replace.h"
#include "util/trust.h"

namespace kestrin::discovery {
namespace {

// How long a run waits for another's change of the registry: each holds the
// lock for one small read and write.
constexpr std::chrono::milliseconds kLockWait{2000};

constexpr std::string_view kTempPrefix = ".tmp-";

// The registry directory, by the spool's rules (util/trust.h), without
// following a link in its last element: the system makes it itself, so a
// link there is out of place. With `make`, made first (and its parent, the
// spool directory) when missing. Nothing when it does not exist and `make`
// is false.
std::expected<std::optional<OwnDir>, Error> openDir(const std::string& dir, bool make) {
  return OwnDir::Open(dir, {.Making = make ? OwnDir::Make::WithParent : OwnDir::Make::No,
                            .LastLink = OwnDir::Links::Refuse,
                            .Fix = FixOwnSubdir});
}

// The registry's lock, on its directory: nothing once it is held, otherwise
// why not. Each holder holds it for one small read and write.
std::optional<Error> lockDir(const OwnDir& dir) {
  const auto held = LockExclusive(dir.Get(), kLockWait);
  if (!held) return PathError("flock", dir.Path(), held.error());
  if (*held) return std::nullopt;
  return Error(
      dir.Path() + ": another run held the lock for " + std::to_string(kLockWait.count()) + " ms",
      Error::Kind::Other);
}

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
  if (!S_ISREG(st.st_mode) || st.st_uid != ThisUser()) {
    return std::unexpected(
        Error(path + ": not a regular file of this user", Error::Kind::BadInput));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return std::unexpected(Error(path + ": larger than " + std::to_string(kMaxFileBytes) +
                                     " bytes, more than a registry holds",
                                 Error::Kind::BadInput));
  }
  std::string text;
  if (const auto err = ReadAll(fd.Get(), text, static_cast<std::size_t>(st.st_size))) {
    return std::unexpected(PathError("read", path, *err));
  }
  auto registry = Parse(text, host);
  if (!registry) return std::unexpected(registry.error().Prefixed(path + ": "));
  return std::optional<Registry>(std::move(*registry));
}

// Replaces the file `name` of `dir` with `text` whole, to survive a power
// loss once done: a registry that lost a change would send a list without
// a name, or lose the mark of a list told.
std::optional<Error> writeFile(const OwnDir& dir, const std::string& name,
                               const std::string& text) {
  // Only the lock's holder writes, so one temporary name serves.
  const std::string temp = std::string(kTempPrefix) + name;
  auto written = ReplaceFile(dir, {.Temp = temp, .Name = name, .Synced = Sync::Durable}, text);
  if (!written) return std::move(written.error());
  return std::move(written->NotSynced);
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
  const std::string path = JoinPath(settings.Dir, name);
  auto opened = openDir(settings.Dir, false);
  if (!opened) return std::move(opened.error());
  if (!*opened) return PathError("open", settings.Dir, ENOENT);
  const OwnDir& dir = **opened;
  if (auto refused = lockDir(dir)) return refused;
  auto read = readFile(dir.Get(), path, name, host);
  if (!read) return std::move(read.error());
  if (!*read) return PathError("open", path, ENOENT);
  if (!change(**read)) return std::nullopt;
  return writeFile(dir, name, Render(**read));
}

}  // namespace

Noted Note(const Settings& settings, std::string_view host, std::span<const Seen> seen,
           std::int64_t now) {
  Noted noted;
  const std::string& dir = settings.Dir;
  const std::string name = FileNameOf(host);
  const std::string path = JoinPath(dir, name);
  const auto fail = [&](Error problem, const std::optional<Registry>& known) {
    noted.Problems.push_back(std::move(problem));
    noted.Planned = vouched(known, seen, now, settings);
    noted.Now = known;
    noted.Usable = false;
    return noted;
  };

  // Without the lock first: a run whose names are known and fresh ends here.
  auto opened = openDir(dir, false);
  if (!opened) return fail(std::move(opened.error()), std::nullopt);
  std::optional<Registry> unlocked;
  if (*opened) {
    if (auto read = readFile((*opened)->Get(), path, name, host); read && *read) {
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

  if (!*opened) {
    auto made = openDir(dir, true);
    if (!made) return fail(std::move(made.error()), std::nullopt);
    opened = std::move(made);
  }
  const OwnDir& registryDir = **opened;
  if (auto refused = lockDir(registryDir)) {
    return fail(Error(refused->Message() +
                          "; this run's new names are not noted, and their values are kept "
                          "until a later run has told the server of them",
                      refused->GetKind(), refused->Errno()),
                unlocked);
  }
  Registry registry;
  registry.Host = std::string(host);
  bool rebuilt = false;
  bool absent = false;
  if (auto read = readFile(registryDir.Get(), path, name, host); !read) {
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
    if (auto failed = writeFile(registryDir, name, Render(registry))) {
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
  auto opened = openDir(dir, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) {
    survey.Absent = true;
    const std::string parent = ParentOf(dir);
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0 &&
        ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return std::unexpected(PathError("mkdir", dir, errno));
    }
    return survey;
  }
  OwnDir& registry = **opened;
  if (::faccessat(registry.Get(), ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(PathError("access", dir, errno));
  }
  auto names = registry.Names();
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& entryName : *names) {
    if (!entryName.starts_with("h-") && !entryName.starts_with("l-")) continue;
    ++survey.Hosts;
    struct stat st;
    if (::fstatat(registry.Get(), entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      survey.Unreplaceable.push_back(JoinPath(dir, entryName));
    }
  }
  return survey;
}

}  // namespace kestrin::discovery
