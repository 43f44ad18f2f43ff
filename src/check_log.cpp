#include "check_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "util/fd.h"
#include "util/open_file.h"

namespace kestrin {
namespace {

// The heads of the messages a failed delivery leaves, after the entry's time.
constexpr std::string_view kSendFailed = " [发送失败: ";
constexpr std::string_view kResendFailed = " [重发失败: ";
constexpr std::string_view kSenderData = " [zabbix sender data: [";
// What a reply that refused some values says, with the server's "failed: N".
constexpr std::string_view kItemsFailed = "zabbix reply: items failed: ";
constexpr std::string_view kFailedCount = "failed: ";

std::uint64_t number(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    if (n < 1'000'000'000'000) n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The keys of the values of a "zabbix sender data:" entry: each value shows
// as "{host key value clock}", the key its second word.
std::vector<std::string> keysOf(std::string_view data) {
  std::vector<std::string> keys;
  for (std::size_t open = data.find('{'); open != std::string_view::npos;
       open = data.find('{', open + 1)) {
    const std::size_t host_end = data.find(' ', open);
    if (host_end == std::string_view::npos) break;
    const std::size_t key_end = data.find_first_of(" }", host_end + 1);
    if (key_end == std::string_view::npos) break;
    keys.emplace_back(data.substr(host_end + 1, key_end - host_end - 1));
  }
  return keys;
}

// The keys that a refusal's own entry names: "; keys sent: "a" "b" (...",
// each in double quotes with backslash escapes. Empty for an entry of a
// build that did not name them.
std::vector<std::string> keysNamedIn(std::string_view message) {
  constexpr std::string_view kKeysSent = "; keys sent: ";
  std::vector<std::string> keys;
  const std::size_t at = message.find(kKeysSent);
  if (at == std::string_view::npos) return keys;
  std::string_view rest = message.substr(at + kKeysSent.size());
  while (rest.starts_with('"')) {
    std::string key;
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      key.push_back(rest[i]);
    }
    if (i >= rest.size()) break;  // cut short: no closing quote
    keys.push_back(std::move(key));
    rest.remove_prefix(i + 1);
    if (!rest.starts_with(' ')) break;
    rest.remove_prefix(1);
  }
  return keys;
}

void addKeys(std::vector<std::string>& to, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    if (!key.empty() && std::find(to.begin(), to.end(), key) == to.end()) to.push_back(key);
  }
}

}  // namespace

DayDeliveries CountDeliveries(std::string_view text) {
  DayDeliveries day;
  std::string_view previous;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    if (line.starts_with("[ERROR]")) {
      if (const std::size_t at = line.find(kSendFailed); at != std::string_view::npos) {
        ++day.Failed;
        const std::string_view message = line.substr(at + kSendFailed.size());
        if (message.starts_with(kItemsFailed)) {
          const std::size_t count = message.find(kFailedCount, kItemsFailed.size());
          if (count != std::string_view::npos) {
            day.Refused += number(message.substr(count + kFailedCount.size()));
          }
          // The entry names the keys of its request; an older one did not,
          // and its request's values are in the entry just before it, when
          // no other run's entry came between.
          if (const auto named = keysNamedIn(message); !named.empty()) {
            addKeys(day.RefusedKeys, named);
          } else if (const std::size_t data = previous.find(kSenderData);
                     data != std::string_view::npos && previous.starts_with("[DEBUG]")) {
            addKeys(day.RefusedKeys, keysOf(previous.substr(data + kSenderData.size())));
          }
        }
        // "... kept: PATH" ends the entry of a request kept; "not kept:" one
        // that could not be.
        if (const std::size_t kept = message.rfind(" kept: ");
            kept != std::string_view::npos && !message.substr(0, kept).ends_with(" not")) {
          ++day.Kept;
        }
      } else if (line.find(kResendFailed) != std::string_view::npos) {
        ++day.Failed;
      }
    }
    previous = line;
  }
  return day;
}

std::expected<DayDeliveries, Error> ReadDayDeliveries(const std::string& path, std::size_t bound) {
  const auto opened = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(OpenFailed(path, opened.error()));
  const Fd fd(*opened);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  const bool partial = size > bound;
  if (partial && ::lseek(fd.Get(), static_cast<off_t>(size - bound), SEEK_SET) < 0) {
    return std::unexpected(PathError("seek", path, errno));
  }
  std::string text(bound, '\0');
  std::size_t got = 0;
  while (got < bound) {
    const ssize_t n = ::read(fd.Get(), text.data() + got, bound - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string_view lines = text;
  if (partial) {
    const std::size_t nl = lines.find('\n');
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
  }
  DayDeliveries day = CountDeliveries(lines);
  day.Partial = partial;
  return day;
}

}  // namespace kestrin
