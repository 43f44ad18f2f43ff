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

struct DayDeliveries {
  std::size_t Failed = 0;                // deliveries and re-sends that failed, refusals included
  std::uint64_t Refused = 0;             // values the server refused, by the replies' "failed: N"
  std::vector<std::string> RefusedKeys;  // their keys where the entries show them, each once
  std::size_t Kept = 0;                  // requests kept in the spool for a later run
  bool Partial = false;  // the file was longer than the bound: only its end was read
};

// Counts the entries of `text`, a day log's lines. The keys of a refused
// request come from the "zabbix sender data:" entry just before its refusal.
DayDeliveries CountDeliveries(std::string_view text);

// Reads at most the last `bound` bytes of the log file at `path` and counts
// them as CountDeliveries does; a line cut by the bound is left out.
std::expected<DayDeliveries, Error> ReadDayDeliveries(const std::string& path, std::size_t bound);

}  // namespace kestrin
