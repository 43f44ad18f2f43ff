// Low-level discovery of the monitor's names (pools, clusters, nodes): which
// names the Zabbix server must be told of, by a discovery value that holds a
// rule's whole list for the host, before it can take their values.
//
// A run notes the names its rules fired for. A name not yet in a list that
// went out, or a list that last went out DiscoveryRefresh ago or more,
// makes the run send that rule's discovery value first; so does nothing
// else. A name unseen for DiscoveryForget leaves its list, and the next
// discovery value omits it, so that the server's lost-resources rule cleans
// up. Values sent within DiscoveryWait of their list's going out may meet a
// server that has not loaded their new items yet, and say so (NotBefore).
//
// The lists live in the registry directory (registry.h for the files). A
// run whose names are all known and fresh reads one file and writes
// nothing; one that must change it takes a short lock on the directory,
// reads the file again under it, and replaces the file whole (written
// under a temporary name, then renamed), so that runs at once lose no
// name and no reader sees half a file. The directory is used only when
// its owner alone may write into it, as the spool's: a file planted there
// would decide what is sent as this system's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/registry.h"
#include "util/error.h"

namespace kestrin::discovery {

struct Settings {
  std::string Dir;           // the registry's directory, made (mode 0700) when missing
  std::int64_t Forget = 0;   // seconds an unseen name stays in its list
  std::int64_t Refresh = 0;  // seconds after which a whole list goes out again
  std::int64_t Wait = 0;     // seconds after a list went out that its items may be missing
};

// "fusioncube.pool", "fusioncube.cluster" or "fusioncube.node": the stem of
// the rule's item keys, which carry the name as their parameter.
std::string StemOf(Rule rule);

// The key of the rule's discovery rule: the stem and ".discovery".
std::string DiscoveryKeyOf(Rule rule);

// The rule's macro: "{#POOL}", "{#CLUSTER}" or "{#NODE}".
std::string_view MacroOf(Rule rule);

// The discovery value of `rule` for `names`: a JSON array of one object per
// name, [{"{#NODE}":"CNA02"},{"{#NODE}":"node07"}].
std::string DiscoveryValue(Rule rule, std::span<const Name> names);

// A name a rule fired for in this run.
struct Seen {
  Rule Of;
  std::string Name;
};

// What to do for one Seen.
struct Step {
  // Why its values are not to be sent: the list is full. Then nothing else holds.
  std::optional<Error> Refused;
  // The discovery value to send, as a request of its own, before the values.
  std::optional<std::string> Discovery;
  // Unix seconds until which the server may refuse the values for want of
  // their items: the list went out less than Wait ago.
  std::optional<std::int64_t> NotBefore;
};

// Notes `seen` in `registry` at `now` (Unix seconds) and gives a Step for
// each, in order; true in `changed` when the registry must be written back.
std::vector<Step> Update(Registry& registry, std::span<const Seen> seen, std::int64_t now,
                         const Settings& settings, bool& changed);

struct Noted {
  std::vector<Step> Steps;      // one for each Seen
  std::vector<Error> Problems;  // each worth an ERROR entry; the steps still hold
};

// Notes what `host`'s run has seen in its registry file under settings.Dir.
// A file that is no registry (or no regular file of this user) is a problem
// and is rebuilt; a directory that cannot be used or a lock not had in time
// is a problem, and then no discovery value is asked for.
Noted Note(const Settings& settings, std::string_view host, std::span<const Seen> seen,
           std::int64_t now);

// Whether runs of this user can use `dir` as the registry directory, by the
// rules Note applies; how many registry files it holds. Changes nothing.
struct Survey {
  bool Absent = false;
  std::size_t Hosts = 0;
};
std::expected<Survey, Error> Probe(const std::string& dir);

}  // namespace kestrin::discovery
