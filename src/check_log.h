// What the day's log file says of the deliveries so far, for the check mode:
// the entries that runs write when a value does not arrive, counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kestrin {

// Values the server refused, of one kind of key.
struct Refusals {
  std::uint64_t Values = 0;       // refused, by the replies' "failed: N"; or dropped unsent
  std::uint64_t Waiting = 0;      // of them, kept to be sent once more after a wait
  std::uint64_t Dropped = 0;      // of them, dropped after their wait
  std::vector<std::string> Keys;  // their keys where the entries show them, each once
};

struct DayDeliveries {
  std::size_t Failed = 0;                // deliveries and re-sends that failed, refusals included
  std::uint64_t Refused = 0;             // values the server refused, by the replies' "failed: N"
  std::vector<std::string> RefusedKeys;  // their keys where the entries show them, each once
  std::size_t Kept = 0;                  // requests kept in the spool for a later run
  bool Partial = false;  // the file was longer than the bound: only its end was read
  // The refusals apart: of the static keys, and of the keys of discovered
  // names, whose values wait for their lists.
  Refusals Static;
  Refusals Discovered;
  std::size_t ListsRefused = 0;  // discovery values the server did not take
  std::uint64_t HeldUnsent = 0;  // values of discovered names kept unsent, for their list
  // Refused values that stand no more: a later delivery that the server
  // took carried each of their keys for their host. The counts of Static
  // and Discovered leave them out.
  std::uint64_t Mended = 0;
  std::vector<std::string> MendedKeys;
  std::size_t NoRule = 0;                  // monitor runs that fired no rule, so sent nothing
  std::vector<std::string> NoRuleSamples;  // what the first few of them had, as their entries say
  std::size_t RegistryProblems = 0;        // entries of a discovery registry that could not be used
  std::string LastRegistryProblem;
};

// Counts the entries of `text`, a day log's lines. The keys of a refused
// request come from the "zabbix sender data:" entry just before its refusal.
// A request the server took leaves its "zabbix sender data:" entry and no
// failure's entry after it; a refusal is told apart by the keys it names,
// and its host is that of the latest request sent with those keys.
DayDeliveries CountDeliveries(std::string_view text);

// The bound that check and kept read a day log by: one larger than this is
// read from its end, so that they stay quick whatever the day has brought.
inline constexpr std::size_t kDayLogBound = std::size_t{4} << 20;

// Reads at most the last `bound` bytes of the log file at `path` and counts
// them as CountDeliveries does; a line cut by the bound is left out.
std::expected<DayDeliveries, Error> ReadDayDeliveries(const std::string& path, std::size_t bound);

}  // namespace kestrin
