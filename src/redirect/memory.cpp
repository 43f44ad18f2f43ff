/*
 * Keeps, per host, a remembered redirect address as a small text file named by the host's hex
 * encoding. Remember renders an Entry and replaces its file. Recall reads one host's file through
 * readEntry, which checks kind, owner, size, form and age. Forget removes the file, and List reads
 * every file, oldest entry first, collecting each file's problem instead of failing. The directory
 * is opened through OwnDir and made only by Remember, so a directory that does not exist reads as
 * empty rather than as an error.
 */
#include "redirect/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>

#include "util/fd.h"
#include "util/hex.h"
#include "util/path.h"
#include "util/quote.h"
#include "util/replace.h"
#include "util/trust.h"

namespace kestrin::redirect {
namespace {

// This is the first line of every file; Parse refuses any other first line as not a redirect file.
constexpr std::string_view kVersion = "kestrin redirect 1";

Error bad(std::string_view why) { return Error(std::string(why), Error::Kind::BadInput); }

std::optional<std::int64_t> number(std::string_view digits) {
  std::int64_t value = 0;
  // At most 18 digits always fit an int64, so from_chars cannot overflow here. The '-' check
  // refuses negatives that from_chars would accept.
  if (digits.empty() || digits.size() > 18 || digits.front() == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Anything after the digits fails the end check, so "12x" gives nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The value of the line "<word> <value>" at the start of `text`, which it
// leaves after the line.
std::optional<std::string_view> line(std::string_view& text, std::string_view word) {
  // The line is consumed even when its word does not match. A file out of order therefore fails at
  // its first wrong line, and Parse checks all four lines together.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view got = text.substr(0, end);
  text.remove_prefix(end + 1);
  if (!got.starts_with(word) || got.size() <= word.size() || got[word.size()] != ' ') {
    return std::nullopt;
  }
  return got.substr(word.size() + 1);
}

// The memory in the file `name` of `dirFd` (`path` in messages), as Recall gives it.
Recalled readEntry(int dirFd, const std::string& path, const std::string& name,
                   std::string_view host, std::int64_t now) {
  // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps the open from waiting on a
  // FIFO; fstat below then refuses anything but a regular file.
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    // No file means no memory: neither an entry nor a problem.
    if (errno == ENOENT) return {};
    return {std::nullopt, PathError("open", path, errno)};
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {std::nullopt, PathError("stat", path, errno)};
  if (!S_ISREG(st.st_mode) || st.st_uid != ThisUser()) {
    return {std::nullopt, bad(path + ": not a regular file of this user")};
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    return {std::nullopt, bad(path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes")};
  }
  std::string text;
  if (const auto err = ReadAll(fd.Get(), text))
    return {std::nullopt, PathError("read", path, *err)};
  // The size is checked again after reading, because the file may have grown since fstat.
  if (text.size() > kMaxFileBytes) {
    return {std::nullopt, bad(path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes")};
  }
  auto entry = Parse(text, host);
  if (!entry) return {std::nullopt, entry.error().Prefixed(path + ": ")};
  // A Saved time in the future, or older than kMaxAge, is refused. That is a problem of kind Other
  // rather than BadInput, and the caller then asks the nodes again.
  if (entry->Saved > now || now - entry->Saved > kMaxAge) {
    return {std::nullopt,
            Error(path + ": stale (saved at " + std::to_string(entry->Saved) + "), asked anew",
                  Error::Kind::Other)};
  }
  return {std::move(*entry), std::nullopt};
}

}  // namespace

// The host goes in hex, so any bytes fit on one line. Each line ends in a newline, which Parse
// requires, since nothing may follow the saved line.
std::string Render(const Entry& entry) {
  return std::string(kVersion) + "\nhost " + EncodeHex(entry.Host) + "\naddress " +
         entry.Where.Address + "\nrevision " + std::to_string(entry.Where.Revision) + "\nsaved " +
         std::to_string(entry.Saved) + "\n";
}

std::expected<Entry, Error> Parse(std::string_view text, std::string_view host) {
  std::string_view rest = text;
  const std::size_t first = rest.find('\n');
  if (first == std::string_view::npos || rest.substr(0, first) != kVersion) {
    return std::unexpected(bad("not a redirect file"));
  }
  rest.remove_prefix(first + 1);
  const auto hostHex = line(rest, "host");
  const auto address = line(rest, "address");
  const auto revision = line(rest, "revision");
  const auto saved = line(rest, "saved");
  // Exactly the version line and these four lines, in this order, make a valid file.
  if (!hostHex || !address || !revision || !saved || !rest.empty()) {
    return std::unexpected(bad("a line out of form"));
  }
  const auto decoded = DecodeHex(*hostHex);
  // The host must decode to the host asked for, so one host's file can never stand for another's.
  if (!decoded || *decoded != host) return std::unexpected(bad("not the file of " + Quote(host)));
  auto checked = sender::RedirectAddress(*address);
  if (!checked) return std::unexpected(bad("address " + Quote(*address) + " is no host:port"));
  const auto rev = number(*revision);
  const auto at = number(*saved);
  if (!rev || !at) return std::unexpected(bad("a number out of form"));
  return Entry{std::string(host), sender::Redirect{std::move(*checked), *rev, false}, *at};
}

std::string FileNameOf(std::string_view host) {
  // An empty result means nothing to do: Recall gives no entry, and Remember and Forget succeed
  // without touching the disk. Hex names never start with '.', which keeps them apart from temp
  // files.
  if (host.empty() || host.size() > kMaxHostBytes) return {};
  return EncodeHex(host);
}

namespace {

// The memory's directory, by the spool's rules (util/trust.h), a link in its
// place refused: the system makes it itself. Made (and the spool with it)
// when `make`; nothing when it does not exist and not `make`.
std::expected<std::optional<OwnDir>, Error> openDir(const std::string& dir, bool make) {
  return OwnDir::Open(dir, {.Making = make ? OwnDir::Make::WithParent : OwnDir::Make::No,
                            .LastLink = OwnDir::Links::Refuse,
                            .Fix = FixOwnSubdir});
}

}  // namespace

Recalled Recall(const std::string& dir, std::string_view host, std::int64_t now) {
  const std::string name = FileNameOf(host);
  if (name.empty()) return {};
  auto opened = openDir(dir, false);
  if (!opened) return {std::nullopt, std::move(opened.error())};
  // The directory does not exist yet, so there is no memory and no problem.
  if (!*opened) return {};
  return readEntry((*opened)->Get(), JoinPath(dir, name), name, host, now);
}

std::optional<Error> Remember(const std::string& dir, const Entry& entry) {
  const std::string name = FileNameOf(entry.Host);
  if (name.empty()) return std::nullopt;
  auto opened = openDir(dir, true);
  if (!opened) return std::move(opened.error());
  // Runs of one host may save at once: each writes a name of its own. Not
  // synced: a memory a power loss takes (or leaves torn, and so ignored)
  // only costs the next run a question to the configured nodes.
  const std::string temp = ".tmp-" + std::to_string(::getpid()) + "-" + name;
  auto written =
      ReplaceFile(**opened, {.Temp = temp, .Name = name, .Synced = Sync::None}, Render(entry));
  if (!written) return std::move(written.error());
  return std::nullopt;
}

std::optional<Error> Forget(const std::string& dir, std::string_view host) {
  const std::string name = FileNameOf(host);
  if (name.empty()) return std::nullopt;
  auto opened = openDir(dir, false);
  if (!opened) return std::move(opened.error());
  if (!*opened) return std::nullopt;
  // A file that is already gone counts as forgotten.
  if (::unlinkat((*opened)->Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return PathError("remove", JoinPath(dir, name), errno);
  }
  return std::nullopt;
}

bool Met(const std::string& dir) {
  struct stat st;
  // lstat is used, so a link to a directory does not count.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<Listing, Error> List(const std::string& dir, std::int64_t now) {
  Listing listing;
  auto opened = openDir(dir, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return listing;
  OwnDir& own = **opened;
  auto all = own.Names();
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<std::string> names;
  for (std::string& name : *all) {
    // Dot names are Remember's temp files, never entries.
    if (!name.starts_with('.')) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name);
    const auto host = DecodeHex(name);
    // A name that is not exactly what FileNameOf gives for the host it decodes to is a problem,
    // not an entry. That covers empty or over-long hosts.
    if (!host || FileNameOf(*host) != name) {
      listing.Problems.push_back(bad(path + ": not a redirect file's name"));
      continue;
    }
    // A file can yield a problem, an entry, or neither, for example when it is removed between
    // listing and opening.
    Recalled recalled = readEntry(own.Get(), path, name, *host, now);
    if (recalled.Problem) listing.Problems.push_back(std::move(*recalled.Problem));
    if (recalled.Known) listing.Entries.push_back(std::move(*recalled.Known));
  }
  // Oldest first; one host's file is one entry, so the host orders the rest.
  std::sort(listing.Entries.begin(), listing.Entries.end(), [](const Entry& a, const Entry& b) {
    // Ties on Saved fall back to the host, which is unique per file, so the order is total and
    // repeatable.
    return a.Saved != b.Saved ? a.Saved < b.Saved : a.Host < b.Host;
  });
  return listing;
}

}  // namespace kestrin::redirect
