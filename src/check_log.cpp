#include "check_log.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "discovery/discovery.h"
#include "discovery/key.h"
#include "logging/labels.h"
#include "util/tail.h"

namespace kestrin {
namespace {

namespace label = logging::label;

// An entry's message that begins with `words`, after the entry's time.
std::string head(std::string_view words) { return " [" + std::string(words); }

// The heads of the messages that check counts, after the entry's time:
// made once check reads a log, not at every run's start.
struct Heads {
  // Of a failed delivery and of its request's values.
  std::string SendFailed = head(label::kSendFailed) + " ";
  std::string ResendFailed = head(label::kResendFailed) + " ";
  std::string SenderData = head(label::kSenderData) + " [";
  // Of the INFO entries of requests kept to wait.
  std::string KeptUntil = head(label::kKeptUntil);
  std::string KeptUnsent = head(label::kKeptNoTime) + std::string(label::kNotSent);
  // Of a monitor run that fired no rule.
  std::string NoRuleFired = head(label::kNoRuleFired) + " ";
  // Of the INFO entries of lists the server did not take, and of the
  // ERROR entries of the registry.
  std::string ListRefused = head(label::kListRefused);
  std::string Registry = head(label::kRegistryProblem) + " ";
};

const Heads& heads() {
  static const Heads made;
  return made;
}

// What a reply that refused some values says, with the server's "failed: N".
constexpr std::string_view kItemsFailed = "zabbix reply: items failed: ";
constexpr std::string_view kFailedCount = "failed: ";
constexpr std::string_view kValuesDropped = " values dropped: ";
constexpr std::string_view kNotSent = label::kNotSent;
// How many runs that fired no rule check names.
constexpr std::size_t kNoRuleSamples = 3;

std::uint64_t number(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    if (n < 1'000'000'000'000) n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The host and key of each value of a "zabbix sender data:" entry, as
// keysOf reads them.
std::vector<std::pair<std::string, std::string>> valuesOf(std::string_view data) {
  std::vector<std::pair<std::string, std::string>> values;
  for (std::size_t open = data.find('{'); open != std::string_view::npos;
       open = data.find('{', open + 1)) {
    const std::size_t host_end = data.find(' ', open);
    if (host_end == std::string_view::npos) break;
    const std::size_t key_end = data.find_first_of(" }", host_end + 1);
    if (key_end == std::string_view::npos) break;
    values.emplace_back(data.substr(open + 1, host_end - open - 1),
                        data.substr(host_end + 1, key_end - host_end - 1));
  }
  return values;
}

// The keys of the values of a "zabbix sender data:" entry: each value shows
// as "{host key value clock}", the key its second word.
std::vector<std::string> keysOf(std::string_view data) {
  std::vector<std::string> keys;
  for (auto& [host, key] : valuesOf(data)) keys.push_back(std::move(key));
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

// A request a run sent, by its "zabbix sender data:" entry: the server took
// it unless a failure's entry is matched to it.
struct Sent {
  std::vector<std::pair<std::string, std::string>> Values;  // host and key
  bool Failed = false;
};

// Refused values, counted once the whole log is read: they stand unless a
// later delivery that the server took carried each of their keys for their
// host.
struct Refused {
  Refusals* Kind = nullptr;
  std::uint64_t Values = 0;
  std::uint64_t Waiting = 0;
  std::uint64_t Dropped = 0;
  std::vector<std::string> Keys;
  std::vector<std::string> Hosts;  // of the request, where the log tells it
  std::size_t SentBefore = 0;      // requests sent before the refusal, set by Refuse
};

class Reader {
 public:
  explicit Reader(DayDeliveries& day) : day_(day) {}

  void Sending(std::string_view data) { sent_.push_back({valuesOf(data), false}); }

  // A request that did not reach the server, or was refused: the latest
  // request sent with all of `keys` (any, when none are named) failed; gives
  // its hosts. Entries carry no run id: of runs at the same moment whose
  // entries interleave, another run's request may be taken for it, and a
  // refusal then counted standing or mended wrongly until the next
  // delivery of its host and key. A refusal that finds no such request is
  // of one re-sent from the spool, as Resent finds it.
  std::vector<std::string> Failed(const std::vector<std::string>& keys, bool anyKeys) {
    for (auto at = sent_.rbegin(); at != sent_.rend(); ++at) {
      if (at->Failed || !(anyKeys || holdsAll(*at, keys))) continue;
      at->Failed = true;
      return hostsOf(*at);
    }
    return anyKeys ? std::vector<std::string>{} : Resent(keys);
  }

  // A refusal of a request re-sent from the spool, which has no entry of
  // its values: its hosts are those of the request kept to wait with the
  // same keys, or else of the latest request sent with them, which failed.
  std::vector<std::string> Resent(const std::vector<std::string>& keys) {
    for (auto at = refused_.rbegin(); at != refused_.rend(); ++at) {
      if (at->Waiting > 0 && at->Keys == keys && !at->Hosts.empty()) return at->Hosts;
    }
    for (auto at = sent_.rbegin(); at != sent_.rend(); ++at) {
      if (holdsAll(*at, keys)) return hostsOf(*at);
    }
    return {};
  }

  void Refuse(Refused refusal) {
    refusal.SentBefore = sent_.size();
    refused_.push_back(std::move(refusal));
  }

  // Counts what stands, and what later deliveries mended.
  void Finish() {
    for (const Refused& refusal : refused_) {
      if (mended(refusal)) {
        day_.Mended += refusal.Values;
        addKeys(day_.MendedKeys, refusal.Keys);
        continue;
      }
      Refusals& kind = *refusal.Kind;
      kind.Values += refusal.Values;
      kind.Waiting += refusal.Waiting;
      kind.Dropped += refusal.Dropped;
      addKeys(kind.Keys, refusal.Keys);
    }
  }

 private:
  static std::vector<std::string> hostsOf(const Sent& sent) {
    std::vector<std::string> hosts;
    for (const auto& [host, key] : sent.Values) {
      if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    return hosts;
  }

  static bool holdsAll(const Sent& sent, const std::vector<std::string>& keys) {
    return !keys.empty() && std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
      return std::any_of(sent.Values.begin(), sent.Values.end(),
                         [&](const auto& value) { return value.second == key; });
    });
  }

  bool mended(const Refused& refusal) const {
    if (refusal.Hosts.empty() || refusal.Keys.empty() || refusal.Values == 0) return false;
    for (const std::string& host : refusal.Hosts) {
      for (const std::string& key : refusal.Keys) {
        const bool taken = std::any_of(
            sent_.begin() + static_cast<std::ptrdiff_t>(refusal.SentBefore), sent_.end(),
            [&](const Sent& sent) {
              return !sent.Failed && std::find(sent.Values.begin(), sent.Values.end(),
                                               std::pair{host, key}) != sent.Values.end();
            });
        if (!taken) return false;
      }
    }
    return true;
  }

  DayDeliveries& day_;
  std::vector<Sent> sent_;
  std::vector<Refused> refused_;
};

// A request kept to wait, by its INFO entry: refused whole by the server
// ("kept until T, why: zabbix reply: items failed: ..."), or kept unsent
// ("kept until T, not sent, why; keys: ...").
void countWaiting(std::string_view text, DayDeliveries& day, Reader& reader) {
  ++day.Kept;
  if (text.find(", not sent, ") != std::string_view::npos) {
    const auto keys = keysNamedIn(text, "; keys: ");
    day.HeldUnsent += keys.size();  // one value for each key of the run's request
    addKeys(day.Discovered.Keys, keys);
    return;
  }
  std::vector<std::string> keys = keysNamedIn(text);
  Refusals& kind = discovered(keys) ? day.Discovered : day.Static;
  const std::uint64_t values = refusedIn(text);
  std::vector<std::string> hosts = reader.Failed(keys, false);
  reader.Refuse({&kind, values, values, 0, std::move(keys), std::move(hosts), 0});
}

}  // namespace

DayDeliveries CountDeliveries(std::string_view text) {
  DayDeliveries day;
  Reader reader(day);
  std::string_view previous;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    if (const auto kept = message(line, "[INFO]", heads().KeptUntil)) {
      countWaiting(*kept, day, reader);
    } else if (const auto unsent = message(line, "[INFO]", heads().KeptUnsent)) {
      countWaiting(*unsent, day, reader);
    } else if (message(line, "[INFO]", heads().ListRefused)) {
      ++day.ListsRefused;
    } else if (const auto problem = message(line, "[ERROR]", heads().Registry)) {
      ++day.RegistryProblems;
      day.LastRegistryProblem = std::string(problem->substr(0, problem->rfind(']')));
    } else if (const auto data = message(line, "[DEBUG]", heads().SenderData)) {
      reader.Sending(*data);
    } else if (const auto none = message(line, "[WARN]", heads().NoRuleFired)) {
      ++day.NoRule;
      std::string had(none->substr(0, none->rfind(']')));
      if (day.NoRuleSamples.size() < kNoRuleSamples &&
          std::find(day.NoRuleSamples.begin(), day.NoRuleSamples.end(), had) ==
              day.NoRuleSamples.end()) {
        day.NoRuleSamples.push_back(std::move(had));
      }
    }
    if (line.starts_with("[ERROR]")) {
      if (const std::size_t at = line.find(heads().SendFailed); at != std::string_view::npos) {
        ++day.Failed;
        const std::string_view message = line.substr(at + heads().SendFailed.size());
        if (message.starts_with(kNotSent)) {
          // Dropped unsent: the server refuses the list of their names.
          const auto keys = keysNamedIn(message, "; keys: ");
          const std::uint64_t values = countAfter(message, kValuesDropped);
          day.Discovered.Values += values;
          day.Discovered.Dropped += values;
          addKeys(day.Discovered.Keys, keys);
        } else if (message.starts_with(kItemsFailed)) {
          const std::uint64_t values = refusedIn(message);
          day.Refused += values;
          // The entry names the keys of its request; an older one did not,
          // and its request's values are in the entry just before it, when
          // no other run's entry came between.
          std::vector<std::string> keys = keysNamedIn(message);
          if (keys.empty()) {
            if (const std::size_t data = previous.find(heads().SenderData);
                data != std::string_view::npos && previous.starts_with("[DEBUG]")) {
              keys = keysOf(previous.substr(data + heads().SenderData.size()));
            }
          }
          addKeys(day.RefusedKeys, keys);
          Refusals& kind = discovered(keys) ? day.Discovered : day.Static;
          const std::uint64_t dropped = countAfter(message, kValuesDropped);
          // Dropped after its wait, the request was a kept one, re-sent.
          std::vector<std::string> hosts =
              dropped > 0 ? reader.Resent(keys) : reader.Failed(keys, false);
          reader.Refuse({&kind, values, 0, dropped, std::move(keys), std::move(hosts), 0});
        } else {
          reader.Failed({}, true);  // it did not reach the server
        }
        // "... kept: PATH" ends the entry of a request kept; "not kept:" one
        // that could not be.
        if (const std::size_t kept = message.rfind(" kept: ");
            kept != std::string_view::npos && !message.substr(0, kept).ends_with(" not")) {
          ++day.Kept;
        }
      } else if (line.find(heads().ResendFailed) != std::string_view::npos) {
        ++day.Failed;
      }
    }
    previous = line;
  }
  reader.Finish();
  return day;
}

std::expected<DayDeliveries, Error> ReadDayDeliveries(const std::string& path, std::size_t bound) {
  const auto tail = ReadTail(path, bound);
  if (!tail) return std::unexpected(tail.error());
  DayDeliveries day = CountDeliveries(tail->Text);
  day.Partial = tail->Partial;
  return day;
}

}  // namespace kestrin
