#include "spool/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <string_view>

#include "util/lock.h"
#include "util/path.h"
#include "util/replace.h"

namespace kestrin::spool {
namespace {

constexpr std::string_view kName = ".count";
constexpr std::string_view kOrderName = ".order";
constexpr std::string_view kOrderNew = ".order.new";
constexpr std::string_view kMagic = "kestrin-spool-count 1";
constexpr std::size_t kFields = 6;
constexpr std::size_t kDigits = 20;
constexpr std::size_t kLength = kMagic.size() + kFields * (1 + kDigits) + 1;
static_assert(kLength == kCountsTextLength);
constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ULL;

// Tells counts from a line torn by a crash or written over by hand.
std::uint64_t checkOf(const Counts& c) {
  return (c.Bytes * 3) ^ (c.Files * 5) ^ (c.Changes * 7) ^ (c.OrderAt * 11) ^ (c.Pending ? 13 : 0) ^
         kSeed;
}

std::optional<Counts> readFrom(int fd) {
  char text[kLength + 1];
  ssize_t n;
  do {
    n = ::pread(fd, text, sizeof text, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return ParseCounts(std::string_view(text, static_cast<std::size_t>(n)));
}

}  // namespace

bool RecountDue(const Counts& counts) {
  return counts.Changes >= std::max(kRecountFloor, counts.Files);
}

std::expected<Ledger, Error> Ledger::Open(const std::string& dir) {
  const std::string path = JoinPath(dir, kName);
  for (int attempt = 0;; ++attempt) {
    // Only an own file holds counts the bound may rely on: anyone else
    // could make it say the spool is empty.
    auto opened = OpenOwnFile(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT);
    if (!opened) {
      const int err = opened.error();
      if (attempt == 0 && (err == EPERM || err == ELOOP || err == EISDIR || err == EACCES)) {
        // Made anew by this user, its counts unknown. A directory of that
        // name stays, and so does the failure.
        ::unlink(path.c_str());
        continue;
      }
      return std::unexpected(PathError("open", path, err));
    }
    Fd fd = std::move(*opened);
    if (const auto held = LockExclusive(fd.Get(), kWaitAsLongAsItTakes); !held) {
      return std::unexpected(PathError("flock", path, held.error()));
    }
    // Replaced by another run between our open and our lock: lock the new one.
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
    if (st.st_nlink == 0 && attempt < 2) continue;
    Ledger ledger(std::move(fd), path);
    // Marked by a run killed while it changed the spool: whether its change
    // was made is not known.
    if (const auto counts = ledger.Read(); counts && counts->Pending) ledger.Forget();
    return ledger;
  }
}

std::optional<Counts> Ledger::Read() const { return readFrom(fd_.Get()); }

std::array<char, kCountsTextLength> CountsText(const Counts& counts) {
  // Written by hand rather than by snprintf, at a fraction of the cost:
  // every request kept writes it twice.
  std::array<char, kCountsTextLength> text;
  kMagic.copy(text.data(), kMagic.size());
  std::size_t at = kMagic.size();
  const std::uint64_t fields[kFields] = {
      counts.Bytes,   counts.Files, counts.Changes, counts.OrderAt, counts.Pending ? 1U : 0U,
      checkOf(counts)};
  for (std::uint64_t field : fields) {
    text[at++] = ' ';
    for (std::size_t i = kDigits; i-- > 0; field /= 10) {
      text[at + i] = static_cast<char>('0' + field % 10);
    }
    at += kDigits;
  }
  text[at] = '\n';
  return text;
}

std::optional<Counts> ParseCounts(std::string_view text) {
  if (text.size() != kLength || !text.starts_with(kMagic) || text.back() != '\n') {
    return std::nullopt;
  }
  std::uint64_t fields[kFields];
  std::size_t at = kMagic.size();
  for (std::uint64_t& field : fields) {
    if (text[at++] != ' ') return std::nullopt;
    // Twenty digits hold any 64-bit value; more would wrap, and the check
    // value then fails.
    field = 0;
    for (std::size_t i = 0; i < kDigits; ++i, ++at) {
      const char c = text[at];
      if (c < '0' || c > '9') return std::nullopt;
      field = field * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  if (fields[4] > 1) return std::nullopt;
  const Counts counts{fields[0], fields[1], fields[2], fields[3], fields[4] == 1};
  if (checkOf(counts) != fields[5]) return std::nullopt;
  return counts;
}

std::optional<Error> Ledger::Write(const Counts& counts) {
  const auto text = CountsText(counts);
  ssize_t written;
  do {
    written = ::pwrite(fd_.Get(), text.data(), kLength, 0);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(kLength)) {
    const int err = written < 0 ? errno : EIO;
    Forget();
    return PathError("write", path_, err);
  }
  return std::nullopt;
}

std::optional<Error> Ledger::Begin() {
  auto counts = Read();
  if (!counts) return std::nullopt;
  counts->Pending = true;
  return Write(*counts);
}

std::optional<Error> Ledger::Adjust(std::int64_t bytes, std::int64_t files) {
  auto counts = Read();
  if (!counts) return std::nullopt;
  counts->Pending = false;
  const auto add = [](std::uint64_t& to, std::int64_t delta) {
    if (delta < 0 && to < static_cast<std::uint64_t>(-delta)) return false;
    to += static_cast<std::uint64_t>(delta);
    return true;
  };
  if (!add(counts->Bytes, bytes) || !add(counts->Files, files)) return Forget();
  ++counts->Changes;
  return Write(*counts);
}

std::optional<Error> Ledger::Forget() {
  if (::ftruncate(fd_.Get(), 0) != 0) return PathError("truncate", path_, errno);
  return std::nullopt;
}

std::optional<Counts> PeekCounts(const std::string& dir) {
  const auto fd = OpenOwnFile(AT_FDCWD, JoinPath(dir, kName).c_str(), O_RDONLY);
  if (!fd) return std::nullopt;
  auto counts = readFrom(fd->Get());
  if (counts && counts->Pending) return std::nullopt;
  return counts;
}

std::optional<Error> WriteOrder(const OwnDir& dir, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text.append(name).push_back('\n');
  // Unsynced: after a power loss a cut or empty order names fewer requests,
  // or none, and the trim lists the spool. It replaces whatever held the
  // name, a link itself and not what it names.
  auto written =
      ReplaceFile(dir, {.Temp = kOrderNew, .Name = kOrderName, .Synced = Sync::None}, text);
  if (!written) return std::move(written.error());
  return std::nullopt;
}

std::optional<Error> RemoveOrder(const std::string& dir) {
  const std::string path = JoinPath(dir, kOrderName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlink", path, errno);
  return std::nullopt;
}

std::optional<std::vector<Ordered>> ReadOrder(const std::string& dir, std::uint64_t offset,
                                              std::size_t count) {
  const auto opened = OpenOwnFile(AT_FDCWD, JoinPath(dir, kOrderName).c_str(), O_RDONLY);
  if (!opened) return std::nullopt;
  const Fd& fd = *opened;
  std::vector<Ordered> out;
  char buffer[4096];
  std::string pending;
  while (out.size() < count) {
    ssize_t n;
    do {
      n = ::pread(fd.Get(), buffer, sizeof buffer, static_cast<off_t>(offset + pending.size()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // a line cut short at the end is no name
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end;
         out.size() < count && (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      out.push_back({pending.substr(start, end - start), offset + end + 1});
    }
    offset += start;
    pending.erase(0, start);
  }
  return out;
}

}  // namespace kestrin::spool
