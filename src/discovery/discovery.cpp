#include "discovery/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "sender/json.h"
#include "util/append.h"
#include "util/fd.h"

namespace kestrin::discovery {
namespace {

// How long a run waits for another's change of the registry: each holds the
// lock for one small read and write.
constexpr std::chrono::milliseconds kLockWait{2000};

constexpr std::string_view kTempPrefix = ".tmp-";

// A seen name's last-seen time is written again only once it is this old, so
// that runs whose names are known write nothing: forgetting is that much
// less exact.
std::int64_t touchAfter(const Settings& settings) {
  return std::max<std::int64_t>(1, settings.Forget / 16);
}

Error dirError(const std::string& dir, std::string_view why) {
  return Error(dir + ": " + std::string(why) + ", not used", Error::Kind::Refused);
}

// Why the directory `st` describes is not used, if it is not: by the spool's
// rules, only its owner may write into it, and that is this user or root.
std::optional<Error> refusal(const std::string& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return dirError(dir, "not a directory");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return dirError(dir, "owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return dirError(dir, "writable by its group or by others");
  }
  return std::nullopt;
}

std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The registry directory, opened without following a link; with `make`,
// made first (and its parent, the spool directory) when missing. An empty
// Fd when it does not exist and `make` is false.
std::expected<Fd, Error> openDir(const std::string& dir, bool make) {
  if (make) {
    const std::string parent = parentOf(dir);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", parent, errno));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", dir, errno));
    }
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    if (errno == ENOENT && !make) return Fd();
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(dirError(dir, "not a directory"));
    return std::unexpected(PathError("open", dir, errno));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", dir, errno));
  if (auto refused = refusal(dir, st)) return std::unexpected(std::move(*refused));
  return fd;
}

// The registry in the file `name` of the directory `dirFd`; nothing when
// there is none. An error when it is no regular file of this user, too
// large, or no registry of `host`.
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

// Replaces the file `name` of `dirFd` with `text` whole: written under a
// temporary name (only the lock's holder writes, so one name serves),
// synced, and renamed over it.
std::optional<Error> writeFile(int dirFd, const std::string& dir, const std::string& name,
                               const std::string& text) {
  const std::string temp = std::string(kTempPrefix) + name;
  const std::string tempPath = dir + "/" + temp;
  ::unlinkat(dirFd, temp.c_str(), 0);
  Fd fd(::openat(dirFd, temp.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.Valid()) return PathError("open", tempPath, errno);
  std::optional<Error> failure;
  if (const auto err = WriteAll(fd.Get(), text)) {
    failure = PathError("write", tempPath, *err);
  } else if (::fsync(fd.Get()) != 0) {
    failure = PathError("fsync", tempPath, errno);
  } else if (::close(fd.Release()) != 0) {
    failure = PathError("close", tempPath, errno);
  } else if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    failure = PathError("rename", tempPath, errno);
  }
  if (failure) ::unlinkat(dirFd, temp.c_str(), 0);
  return failure;
}

}  // namespace

std::string StemOf(Rule rule) { return "fusioncube." + std::string(WordOf(rule)); }

std::string DiscoveryKeyOf(Rule rule) { return StemOf(rule) + ".discovery"; }

std::string_view MacroOf(Rule rule) {
  switch (rule) {
    case Rule::kPool:
      return "{#POOL}";
    case Rule::kCluster:
      return "{#CLUSTER}";
    case Rule::kNode:
      return "{#NODE}";
  }
  return "";
}

std::string DiscoveryValue(Rule rule, std::span<const Name> names) {
  std::string out = "[";
  for (const Name& name : names) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('{');
    sender::AppendJsonString(out, MacroOf(rule));
    out.push_back(':');
    sender::AppendJsonString(out, name.Text);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::vector<Step> Update(Registry& registry, std::span<const Seen> seen, std::int64_t now,
                         const Settings& settings, bool& changed) {
  changed = false;
  for (List& list : registry.Lists) {
    const auto forgotten = std::erase_if(
        list.Names, [&](const Name& name) { return now - name.Last > settings.Forget; });
    if (forgotten > 0) changed = true;
  }
  std::vector<Step> steps(seen.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    List& list = registry.Of(seen[i].Of);
    auto found = std::find_if(list.Names.begin(), list.Names.end(),
                              [&](const Name& name) { return name.Text == seen[i].Name; });
    if (found == list.Names.end()) {
      if (list.Names.size() >= kMaxNames) {
        steps[i].Refused =
            Error("the " + std::string(WordOf(seen[i].Of)) + " list of this host holds " +
                      std::to_string(kMaxNames) + " names, as many as it may",
                  Error::Kind::BadInput);
        continue;
      }
      list.Names.push_back(Name{seen[i].Name, now, now, false});
      found = list.Names.end() - 1;
      changed = true;
    } else if (now - found->Last >= touchAfter(settings)) {
      found->Last = now;
      changed = true;
    }
    if (!found->Told || list.Sent == 0 || now - list.Sent >= settings.Refresh) {
      list.Sent = now;
      for (Name& name : list.Names) name.Told = true;
      steps[i].Discovery = DiscoveryValue(seen[i].Of, list.Names);
      changed = true;
    }
    if (settings.Wait > 0 && now < list.Sent + settings.Wait) {
      steps[i].NotBefore = list.Sent + settings.Wait;
    }
  }
  return steps;
}

Noted Note(const Settings& settings, std::string_view host, std::span<const Seen> seen,
           std::int64_t now) {
  Noted noted;
  noted.Steps.resize(seen.size());
  const std::string& dir = settings.Dir;
  const std::string name = FileNameOf(host);
  const std::string path = dir + "/" + name;
  const auto fresh = [&] {
    Registry registry;
    registry.Host = std::string(host);
    return registry;
  };

  // Without the lock first: a run whose names are known and fresh ends here.
  auto opened = openDir(dir, false);
  if (!opened) {
    noted.Problems.push_back(std::move(opened.error()));
    return noted;
  }
  bool changed = true;
  if (opened->Valid()) {
    if (auto read = readFile(opened->Get(), path, name, host); read && *read) {
      Registry registry = std::move(**read);
      auto steps = Update(registry, seen, now, settings, changed);
      if (!changed) {
        noted.Steps = std::move(steps);
        return noted;
      }
    }
  }

  Fd dirFd;
  if (opened->Valid()) {
    dirFd = std::move(*opened);
  } else {
    auto made = openDir(dir, true);
    if (!made) {
      noted.Problems.push_back(std::move(made.error()));
      return noted;
    }
    dirFd = std::move(*made);
  }
  const WriteLock lock(dirFd.Get(), kLockWait);
  if (!lock.Held()) {
    noted.Problems.push_back(Error(dir + ": another run held the lock for " +
                                       std::to_string(kLockWait.count()) +
                                       " ms; this run's names are not noted",
                                   Error::Kind::Other));
    return noted;
  }
  Registry registry = fresh();
  if (auto read = readFile(dirFd.Get(), path, name, host); !read) {
    noted.Problems.push_back(read.error().Prefixed("rebuilt: "));
  } else if (*read) {
    registry = std::move(**read);
  }
  noted.Steps = Update(registry, seen, now, settings, changed);
  if (auto failed = writeFile(dirFd.Get(), dir, name, Render(registry))) {
    noted.Problems.push_back(std::move(*failed));
  }
  return noted;
}

std::expected<Survey, Error> Probe(const std::string& dir) {
  Survey survey;
  auto opened = openDir(dir, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!opened->Valid()) {
    survey.Absent = true;
    const std::string parent = parentOf(dir);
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
  DIR* d = ::fdopendir(opened->Release());
  if (d == nullptr) return std::unexpected(PathError("open", dir, errno));
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view entryName = entry->d_name;
    if (entryName.starts_with("h-") || entryName.starts_with("l-")) ++survey.Hosts;
  }
  ::closedir(d);
  return survey;
}

}  // namespace kestrin::discovery
