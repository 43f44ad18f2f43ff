#include "check_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <optional>

#include "discovery/discovery.h"
#include "discovery/key.h"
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
constexpr std::string_view kValuesDropped = " values dropped: ";
constexpr std::string_view kNotSent = "not sent, ";
// The INFO entries of requests kept to wait, and of lists the server did not take.
constexpr std::string_view kKeptUntil = " [kept until ";
constexpr std::string_view kKeptUnsent = " [kept, not sent, ";
constexpr std::string_view kListRefused = " [discovery: the server did not take ";
constexpr std::string_view kRegistry = " [discovery registry: ";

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
// each in double quotes with backslash escapes (after `label`: "; keys: "
// for a request kept unsent). Empty for an entry of a build that did not
// name them.
std::vector<std::string> keysNamedIn(std::string_view message,
                                     std::string_view label = "; keys sent: ") {
  std::vector<std::string> keys;
  const std::size_t at = message.find(label);
  if (at == std::string_view::npos) return keys;
  std::string_view rest = message.substr(at + label.size());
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

// Whether any of `keys` carries a discovered name.
bool discovered(const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const std::string& key) {
    return std::any_of(discovery::kRules.begin(), discovery::kRules.end(), [&](auto rule) {
      return discovery::NameInKey(key, discovery::StemOf(rule)).has_value();
    });
  });
}

// The number after `label` in `message`, 0 when there is none.
std::uint64_t countAfter(std::string_view message, std::string_view label) {
  const std::size_t at = message.find(label);
  return at == std::string_view::npos ? 0 : number(message.substr(at + label.size()));
}

// The values a reply refused: its "failed: N".
std::uint64_t refusedIn(std::string_view message) {
  const std::size_t at = message.find(kItemsFailed);
  if (at == std::string_view::npos) return 0;
  return countAfter(message.substr(at + kItemsFailed.size()), kFailedCount);
}

// The head of the message of an entry of `level` whose message begins with
// `head`, or nothing.
std::optional<std::string_view> message(std::string_view line, std::string_view level,
                                        std::string_view head) {
  if (!line.starts_with(level)) return std::nullopt;
  const std::size_t at = line.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + head.size());
}

// A request kept to wait, by its INFO entry: refused whole by the server
// ("kept until T, why: zabbix reply: items failed: ..."), or kept unsent
// ("kept until T, not sent, why; keys: ...").
void countWaiting(std::string_view text, DayDeliveries& day) {
  ++day.Kept;
  if (text.find(", not sent, ") != std::string_view::npos) {
    const auto keys = keysNamedIn(text, "; keys: ");
    day.HeldUnsent += keys.size();  // one value for each key of the run's request
    addKeys(day.Discovered.Keys, keys);
    return;
  }
  const auto keys = keysNamedIn(text);
  Refusals& kind = discovered(keys) ? day.Discovered : day.Static;
  const std::uint64_t values = refusedIn(text);
  kind.Values += values;
  kind.Waiting += values;
  addKeys(kind.Keys, keys);
}

}  // namespace

DayDeliveries CountDeliveries(std::string_view text) {
  DayDeliveries day;
  std::string_view previous;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    if (const auto kept = message(line, "[INFO]", kKeptUntil)) {
      countWaiting(*kept, day);
    } else if (const auto unsent = message(line, "[INFO]", kKeptUnsent)) {
      countWaiting(*unsent, day);
    } else if (message(line, "[INFO]", kListRefused)) {
      ++day.ListsRefused;
    } else if (const auto problem = message(line, "[ERROR]", kRegistry)) {
      ++day.RegistryProblems;
      day.LastRegistryProblem = std::string(problem->substr(0, problem->rfind(']')));
    }
    if (line.starts_with("[ERROR]")) {
      if (const std::size_t at = line.find(kSendFailed); at != std::string_view::npos) {
        ++day.Failed;
        const std::string_view message = line.substr(at + kSendFailed.size());
        if (message.starts_with(kNotSent)) {
          // Dropped unsent: the server refuses the list of their names.
          const auto keys = keysNamedIn(message, "; keys: ");
          const std::uint64_t values = countAfter(message, kValuesDropped);
          day.Discovered.Values += values;
          day.Discovered.Dropped += values;
          addKeys(day.Discovered.Keys, keys);
        }
        if (message.starts_with(kItemsFailed)) {
          const std::uint64_t values = refusedIn(message);
          day.Refused += values;
          // The entry names the keys of its request; an older one did not,
          // and its request's values are in the entry just before it, when
          // no other run's entry came between.
          std::vector<std::string> keys = keysNamedIn(message);
          if (keys.empty()) {
            if (const std::size_t data = previous.find(kSenderData);
                data != std::string_view::npos && previous.starts_with("[DEBUG]")) {
              keys = keysOf(previous.substr(data + kSenderData.size()));
            }
          }
          addKeys(day.RefusedKeys, keys);
          Refusals& kind = discovered(keys) ? day.Discovered : day.Static;
          kind.Values += values;
          kind.Dropped += countAfter(message, kValuesDropped);
          addKeys(kind.Keys, keys);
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
