// Low-level discovery of the monitor's names (pools, clusters, nodes): which
// names the Zabbix server must be told of, by a discovery value that holds a
// rule's whole list for the host, before it can take their values.
//
// A run notes the names its rules fired for. A name counts as told only once
// the server took a discovery value that held it (Told): one the server
// refused, or that never reached it, leaves its names untold, and the next
// run that meets a name of that list sends the list again. So does a run
// whose list last went out DiscoveryRefresh ago or more; nothing else does.
// A name unseen for DiscoveryForget leaves its list, and the next discovery
// value omits it, so that the server's lost-resources rule cleans up.
// Values sent within DiscoveryWait of their list's going out may meet a
// server that has not loaded their new items yet, and say so (NotBefore).
// With DiscoveryRetry they are held back only that long, and a refusal in
// that time is worth another try at doubling gaps (RetryAt): the server
// loads them at its next configuration sync, whose period differs from one
// Zabbix to another (60 s in 6.0, 10 s in 7.0), and DiscoveryWait bounds
// the slowest. A
// server that refuses values of told names after that has lost the list
// (a template relinked, a host made anew): the list is made untold
// (Untell), at most once per DiscoveryWait, and goes out again.
//
// The lists live in the registry directory (registry.h for the files). A
// run whose names are all known and fresh reads one file and writes
// nothing; one that must change it takes a short lock on the directory,
// reads the file again under it, and replaces the file whole (written
// under a temporary name, synced, then renamed: Sync::Durable of
// util/replace.h), so that runs at once lose no name and no reader sees
// half a file. The directory is used only when
// its owner alone may write into it, as the spool's: a file planted there
// would decide what is sent as this system's. A registry that cannot be
// used (a directory refused, a lock not had in time, a file that cannot be
// replaced) sends no list, so that no list the server gets lacks a name
// because of a local fault; the names it could not note are Unnoted.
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
  // Seconds after a list went out that its new names' values are first
  // worth sending again; 0 (or Wait or more): Wait.
  std::int64_t Retry = 0;
};

// Unix seconds until which the values of names in a list that went out at
// `sent` are held back: Retry after it, or Wait without one.
std::int64_t HeldUntil(std::int64_t sent, const Settings& settings);

// With Retry, while `now` is within Wait of `sent`: when values refused
// whole for want of their items are next worth sending, the first of
// sent + Retry, sent + 3 Retry, sent + 7 Retry, ... (each gap twice the last)
// after `now`, and no later than sent + Wait. Nothing otherwise: the one
// wait of Wait holds.
std::optional<std::int64_t> RetryAt(std::int64_t sent, std::int64_t now, const Settings& settings);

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

// A rule's whole list, to go out before the values of its untold names.
struct Announcement {
  Rule Of{};
  std::string Value;               // the discovery value
  std::vector<std::string> Names;  // the names it holds
};

// What to do for one Seen.
struct Step {
  // Why its values are not to be sent: the list is full. Then nothing else holds.
  std::optional<Error> Refused;
  // The registry could not note it, or cannot say whether it is told: its
  // values wait until a run can.
  bool Unnoted = false;
  // Its list is among the announcements: its values wait for that to be taken.
  bool Untold = false;
  // Unix seconds until which the server may refuse the values for want of
  // their items: the list was taken less than Wait ago. Held so long
  // (HeldUntil); with Retry, only until Retry after it.
  std::optional<std::int64_t> NotBefore;
  // With Retry, while the list was taken less than Wait ago: when values
  // refused whole go again (RetryAt).
  std::optional<std::int64_t> RetryAt;
};

struct Plan {
  std::vector<Step> Steps;                  // one for each Seen
  std::vector<Announcement> Announcements;  // each list at most once
};

// Notes `seen` in `registry` at `now` (Unix seconds) and gives a Step for
// each, in order; true in `changed` when the registry must be written back.
Plan Update(Registry& registry, std::span<const Seen> seen, std::int64_t now,
            const Settings& settings, bool& changed);

// What Update would give for `seen` in `registry` as it stands, leaving it
// as it is (no name noted, seen or forgotten, no list due for a refresh):
// nothing when its list does not hold the name.
std::optional<Step> StepOf(const Registry& registry, const Seen& seen, std::int64_t now,
                           const Settings& settings);

// `rule`'s whole list in `registry`, to go out.
Announcement AnnouncementOf(const Registry& registry, Rule rule);

// Marks the names of `told`, taken by the server at `at`, told in `registry`,
// and its list as gone out then. Names no longer in the list stay out.
void MarkTold(Registry& registry, const Announcement& told, std::int64_t at);

// Makes `rule`'s list untold when it was taken Wait ago or more (the server
// refused values of its names after their items had time to be made); true
// when it did.
bool MarkUntold(Registry& registry, Rule rule, std::int64_t now, const Settings& settings);

struct Noted {
  Plan Planned;
  std::vector<Error> Problems;  // each worth an ERROR entry, saying what to do
  std::optional<Registry> Now;  // the registry as this run left it, when it could be read
  bool Made = false;   // its file was made anew by this run: there was none, or it was rebuilt
  bool Usable = true;  // false: it could not be read or written, and Planned vouches
};

// Notes what `host`'s run has seen in its registry file under settings.Dir.
// A file that is no registry (or no regular file of this user) is a problem
// and is rebuilt, unless it cannot be replaced (a directory): that is a
// problem, and then, as for a directory that cannot be used, a lock not had
// in time or a file that cannot be written, no list is announced and the
// names it cannot vouch for as told are Unnoted.
Noted Note(const Settings& settings, std::string_view host, std::span<const Seen> seen,
           std::int64_t now);

// MarkTold, and MarkUntold (with `now`), in `host`'s registry file under
// the lock; an error when it cannot be used or written.
std::optional<Error> Told(const Settings& settings, std::string_view host, const Announcement& told,
                          std::int64_t at);
std::optional<Error> Untell(const Settings& settings, std::string_view host, Rule rule,
                            std::int64_t now);

// Whether runs of this user can use `dir` as the registry directory, by the
// rules Note applies; how many registry files it holds, and the entries in
// place of one that no run can replace. Changes nothing.
struct Survey {
  bool Absent = false;
  std::size_t Hosts = 0;
  std::vector<std::string> Unreplaceable;  // their paths
};
std::expected<Survey, Error> Probe(const std::string& dir);

}  // namespace kestrin::discovery
