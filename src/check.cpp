// The check mode: for an operator at a terminal, in plain words, what the
// settings say and whether the trap file, the log directory and the server
// are usable as they stand. It sends no value and appends no record: the
// server is asked with a request whose data is empty.
//
//   settings  /usr/lib/kestrin/app.ini, beside the executable /usr/lib/kestrin/kestrin
//     [app] Port = "10051x"
//   problem   [app] Port = "10051x" is not a whole number, so Port stays 0
//   ok        trap file /var/lib/zabbix/snmptraps/snmptraps.log: ...
//   1 problem found
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "check_log.h"
#include "commands.h"
#include "discovery/discovery.h"
#include "logging/log.h"
#include "redirect/memory.h"
#include "setting/lint.h"
#include "setting/map.h"
#include "spool/store.h"
#include "trap/file.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/path.h"
#include "util/quote.h"
#include "util/trust.h"

namespace kestrin {
namespace {

// The report, written line by line as it is found, so that a check that
// hangs shows how far it came.
class Report {
 public:
  void Line(std::string_view tag, std::string_view text) {
    std::string line(tag);
    if (!tag.empty()) line.resize(std::max<std::size_t>(line.size() + 1, 10), ' ');
    line.append(text).push_back('\n');
    (void)WriteAll(STDOUT_FILENO, line);
  }
  void Ok(std::string_view text) { Line("ok", text); }
  // What to do about the problem just reported.
  void Fix(std::string_view text) { Line("fix", text); }
  void Note(std::string_view text) { Line("note", text); }
  void Problem(std::string_view text) {
    Line("problem", text);
    ++problems_;
  }
  int Problems() const { return problems_; }

 private:
  int problems_ = 0;
};

// The effective user as the report names it: its name, or its number when
// it has none, and "user NAME (uid N)" or "user uid N". Looked up once per
// run: the password database is read at the first line that names it.
struct User {
  std::string Name;
  std::string Text;
};

const User& thisUser() {
  static const User user = [] {
    const uid_t uid = ThisUser();
    const std::string number = std::to_string(uid);
    if (const passwd* entry = ::getpwuid(uid)) {
      const std::string name = entry->pw_name;
      return User{name, "user " + name + " (uid " + number + ")"};
    }
    return User{number, "user uid " + number};
  }();
  return user;
}

const std::string& userName() { return thisUser().Name; }
const std::string& userText() { return thisUser().Text; }

// The directory `path` names, without trailing slashes: "/a/b" of "/a/b/",
// "/" of "/", "." of "".
std::string withoutSlashes(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// The first directory on the way to and including `dir`, from the root (or
// the working directory) in, that this user may not search; empty when
// every one may be.
std::string firstUnsearchable(const env::Env& env, const std::string& dir) {
  const std::string trimmed = withoutSlashes(dir);
  std::size_t from = trimmed.starts_with('/') ? 1 : 0;
  if (from == 1 && env.Access("/", X_OK)) return "/";
  for (;;) {
    const std::size_t slash = trimmed.find('/', from);
    std::string step = trimmed.substr(0, slash);
    if (const auto denied = step.empty() ? std::nullopt : env.Access(step, X_OK);
        denied && *denied == EACCES) {
      return step;
    }
    if (slash == std::string::npos) return {};
    from = slash + 1;
  }
}

// How a user joins the callers, as the operators' guide grants it.
std::string joinGroup() {
  return "add user " + userName() + " to group kestrin (adduser " + userName() +
         " kestrin, then restart the caller)";
}

void reportSettings(Report& report, const setting::Source& source) {
  if (source.Locate) {
    report.Problem("the executable's path could not be had (" + source.Locate->Message() +
                   "), so app.ini was looked for in the working directory");
  }
  std::string where = source.Path;
  if (!source.Executable.empty()) where += ", beside the executable " + source.Executable;
  report.Line("settings", where);
  if (!source.Document) {
    report.Problem("app.ini could not be read (" + (source.Load ? source.Load->Message() : "") +
                   "), so every setting keeps its default");
    return;
  }
  for (const ini::Section& section : source.Document->sections) {
    for (const ini::Key& key : section.keys) {
      std::string line = "  [" + section.name + "] " + key.name + " = " + Quote(key.value);
      if (const std::string expanded = ini::Expand(*source.Document, section, key);
          expanded != key.value) {
        line += ", expanded " + Quote(expanded);
      }
      report.Line("", line);
    }
  }
  for (const setting::Finding& finding : setting::Lint(*source.Document)) {
    if (finding.Problem) {
      report.Problem(finding.Text);
    } else {
      report.Note(finding.Text);
    }
  }
}

// Why the day's file in `logDir` could not be opened, in plain words, with
// what to do about it. The reason runs give (`why`) names the step that
// failed; the report looks again at the directories to say it plainly.
void reportUnopenedLog(Report& report, const env::Env& env, const std::string& logDir,
                       std::string_view why) {
  const std::string file = logging::DayFilePath(logDir, env.Time());
  const std::string dir = withoutSlashes(logDir.empty() ? "/" : logDir);
  if (const std::string shut = firstUnsearchable(env, ParentOf(file)); !shut.empty()) {
    report.Problem("log file " + file + " cannot be opened: " + userText() +
                   " may not search the directory " + shut + " on the way to it");
    report.Fix("let the callers search " + shut + " (chmod o+x " + shut +
               ", or give it to a group of theirs with mode g+x)");
    return;
  }
  if (env.Missing(dir)) {
    std::string parent = ParentOf(dir);
    while (parent != "/" && parent != "." && env.Missing(parent)) parent = ParentOf(parent);
    std::string text = "log directory " + dir + " does not exist";
    if (const auto denied = env.Access(parent, W_OK | X_OK)) {
      text +=
          ", and " + userText() + " may not make it in " + parent + " (" + ErrnoText(*denied) + ")";
    } else {
      text += " and could not be made: " + std::string(why);
    }
    report.Problem(text);
    report.Fix("make it as the package makes /var/log/kestrin: install -d -m 2775 -g kestrin " +
               dir + "; and " + joinGroup());
    return;
  }
  report.Problem("log file " + file + " cannot be opened: " + std::string(why));
  if (logDir.empty()) return;  // the missing LogSavePath is the problem to mend
  if (env.Access(dir, W_OK | X_OK)) {
    report.Fix(userText() + " may not make files in " + dir + ": " + joinGroup() + ", and give " +
               dir + " the group kestrin and mode 2775 (chgrp kestrin " + dir + "; chmod 2775 " +
               dir + ")");
  } else if (!env.Access(file, F_OK) && env.Access(file, W_OK)) {
    report.Fix(userText() + " may not write to today's file: " + joinGroup() +
               ", and let the group write to it (chgrp kestrin " + file + "; chmod g+w " + file +
               ")");
  }
}

void reportLog(Report& report, const Context& context, bool opened, std::string_view why) {
  const env::Env& env = context.Env;
  const std::string& logDir = context.Settings.LogSavePath;
  const std::string dir = logDir + "/";
  if (logDir.empty()) {
    report.Problem("LogSavePath is not set, so the log goes to the root directory");
  }
  if (!opened) {
    reportUnopenedLog(report, env, logDir, why);
    return;
  }
  std::string text = "log file " + context.Log.Path() + " is open for appending";
  if (const auto denied = env.Access(dir, W_OK | X_OK)) {
    report.Problem(text + ", but " + userText() + " may not make files in " + dir + " (" +
                   ErrnoText(*denied) + "), so tomorrow's file cannot be made");
    return;
  }
  report.Ok(text + ", and " + userText() + " may make files in " + dir);
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string keysText(const std::vector<std::string>& keys) {
  if (keys.empty()) return "";
  std::string text = " of the keys";
  for (const std::string& key : keys) text += " " + key;
  return text;
}

// Refusals of the static keys: a host or item the server has not loaded yet
// (a request refused whole waits SpoolRefusedWait and goes once more), or
// none that can take the values.
void reportStaticRefusals(Report& report, const setting::App& settings, const std::string& soFar,
                          const Refusals& refused) {
  if (refused.Values == 0) return;
  const std::string text = soFar + "the server refused " +
                           plural(static_cast<std::size_t>(refused.Values), "value", "values") +
                           keysText(refused.Keys);
  const std::string wait = std::to_string(settings.SpoolRefusedWait);
  if (refused.Waiting == refused.Values) {
    report.Note(text + "; kestrin keeps each such request and sends it once more after " + wait +
                " s (SpoolRefusedWait), for a host or item the server had not loaded yet");
    return;
  }
  report.Problem(text);
  report.Fix(
      "the server takes a value only for an item of type Zabbix trapper of a host of that name, "
      "when this machine is in the item's Allowed hosts; it loads a new host or item at its next "
      "configuration sync (CacheUpdateFrequency, 60 s in Debian's package), and kestrin sends a "
      "request it refused whole once more after " +
      wait + " s (SpoolRefusedWait): refused again, the server has no such item for the host");
}

// Refusals of discovered names: their list untold or refused. kestrin sends
// the list again and the values after it; what the server still refuses
// then says that it refuses the list itself.
void reportDiscoveredRefusals(Report& report, const setting::App& settings,
                              const std::string& soFar, const DayDeliveries& day) {
  const Refusals& refused = day.Discovered;
  if (refused.Values == 0 && day.ListsRefused == 0 && day.HeldUnsent == 0) return;
  std::vector<std::string> parts;
  if (day.ListsRefused > 0) {
    parts.push_back("did not take " +
                    plural(day.ListsRefused, "discovery value", "discovery values") +
                    " (a list of names)");
  }
  if (refused.Values > 0) {
    parts.push_back("refused " +
                    plural(static_cast<std::size_t>(refused.Values), "value", "values") +
                    " of discovered names");
  }
  std::string text = soFar + "the server";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? " " : " and ") + parts[i];
  if (parts.empty()) text += " was not sent the values of names whose list it had not taken";
  text += keysText(refused.Keys);
  if (day.HeldUnsent > 0) {
    text += "; " + plural(static_cast<std::size_t>(day.HeldUnsent), "value", "values") +
            " kept unsent until their list is taken";
  }
  const std::string wait = std::to_string(settings.DiscoveryWait);
  text +=
      "; kestrin keeps the values, sends their list again (after the server refused values "
      "of a list it took, at most once every " +
      wait + " s, DiscoveryWait) and the values after it";
  if (refused.Dropped == 0) {
    report.Note(text + ": in a host's first minute the server knows neither it nor its lists");
    return;
  }
  report.Problem(text + "; " +
                 plural(static_cast<std::size_t>(refused.Dropped), "value was", "values were") +
                 " dropped, still refused after that");
  report.Fix(
      "the server refuses the list itself: look at the host in the frontend (Data collection or "
      "Configuration, Hosts): the discovery template must be linked to it, its discovery rules "
      "fusioncube.pool.discovery, fusioncube.cluster.discovery and fusioncube.node.discovery "
      "enabled and without an error (their Info column), and this machine among the rules' "
      "Allowed hosts ({$KESTRIN.SENDERS})");
}

// What the day's log says of the deliveries so far: refusals are seen where
// the operator looks, not only in the log.
void reportDayLog(Report& report, const Context& context) {
  const auto day = ReadDayDeliveries(context.Log.Path(), kDayLogBound);
  if (!day) {
    report.Note("today's log could not be read: " + day.error().Message());
    return;
  }
  const std::string so_far =
      day->Partial ? "today's log, in its last 4 MiB: " : "today's log so far: ";
  if (day->Failed == 0) {
    report.Ok(so_far + "no failed delivery");
  } else {
    std::string text = so_far + plural(day->Failed, "failed delivery", "failed deliveries");
    if (day->Kept > 0) {
      text +=
          ", " + plural(day->Kept, "request", "requests") + " kept in the spool for a later run";
    }
    report.Note(text);
  }
  reportStaticRefusals(report, context.Settings, so_far, day->Static);
  reportDiscoveredRefusals(report, context.Settings, so_far, *day);
  if (day->Mended > 0) {
    // Refusals of a cause since mended: the operator sees that they were,
    // and a check run from monitoring turns green again.
    report.Note(so_far + "the server refused " +
                plural(static_cast<std::size_t>(day->Mended), "value", "values") +
                keysText(day->MendedKeys) +
                " earlier, and took later values of the same host and key: history, "
                "nothing stands");
  }
  if (day->NoRule > 0) {
    std::string text = so_far + plural(day->NoRule, "monitor run", "monitor runs") +
                       " fired no rule, so their values were sent nowhere";
    for (std::size_t i = 0; i < day->NoRuleSamples.size(); ++i) {
      text += (i == 0 ? "; they had " : " | ") + day->NoRuleSamples[i];
    }
    report.Note(text);
    std::string rules = "a monitor run sends values only when";
    for (const discovery::RuleRow& row : discovery::kRuleTable) {
      rules += std::string(row.Number == 1   ? " "
                           : row.Number == 3 ? " or "
                                             : ", ") +
               "position " + std::to_string(row.Position) + " holds " + Quote(row.Looks) +
               " (rule " + std::to_string(row.Number) + ")";
    }
    report.Note(rules +
                "; the values of other names are never sent: give the caller names that a rule "
                "fires for (the operators' guide, Discovery)");
  }
  if (day->RegistryProblems > 0) {
    report.Problem(so_far + plural(day->RegistryProblems, "run", "runs") +
                   " could not use the discovery registry, and kept the values of names it "
                   "could not note; the last said: " +
                   day->LastRegistryProblem);
  }
}

void reportTrapFile(Report& report, const env::Env& env, const std::string& path) {
  if (path.empty()) {
    report.Problem("TrapFile is not set, so alarms have nowhere to go");
    return;
  }
  const std::string name = "trap file " + path;
  // The open an alarm makes, without the write.
  const auto found = trap::Probe(path);
  if (!found) {
    const Error& reason = found.error();
    if (reason.Errno() == ENOENT) {
      report.Problem(name + ": " + reason.Message() +
                     "; kestrin never creates it, the server's SNMPTrapperFile must");
    } else if (found.error().Is(Error::Kind::BadInput)) {
      report.Problem(name + " " + reason.Message() + ", not a regular file");
    } else if (const std::string shut = firstUnsearchable(env, ParentOf(path));
               !shut.empty() && (reason.Errno() == EACCES || reason.Errno() == EPERM)) {
      report.Problem(name + " cannot be reached by " + userText() +
                     ": it may not search the directory " + shut + " on the way to it");
      report.Fix("give " + shut + " mode 0711, as the operators' guide does (chmod 0711 " + shut +
                 "): everyone may then reach the file by its name, not list the directory");
    } else {
      report.Problem(name + " cannot be opened for appending by " + userText() + ": " +
                     reason.Message());
      if (reason.Errno() == EACCES || reason.Errno() == EPERM) {
        report.Fix(joinGroup() +
                   ", and give the trap file the group kestrin and mode 0620, "
                   "as the operators' guide does (chgrp kestrin " +
                   path + "; chmod 0620 " + path + ")");
      }
    }
    return;
  }
  const char* kind = *found == trap::Kind::Regular ? "a regular file" : "a character device";
  report.Ok(name + " exists, is " + kind + " and is writable by " + userText());
}

std::string within(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " seconds";
  return std::to_string(limit.count()) + " ms";
}

// What to do when a node answers, but not as a Zabbix trapper.
constexpr std::string_view kTrapperPort =
    "point Port (or the node's own :port in Host) at the trapper of the Zabbix server or proxy: "
    "ListenPort in zabbix_server.conf (zabbix_proxy.conf for a proxy), 10051 by default; 10050 "
    "is the Zabbix agent's port";

// Every node that Host names is asked, with a request of no values, whether
// it is a Zabbix trapper: so that a port that reaches the agent, a web
// server or anything else is found before values are lost to it. Of an HA
// cluster only the active node takes values, so the cluster is usable when
// one node answers.
void reportServer(Report& report, const Context& context) {
  const delivery::Courier courier = CourierOf(context);
  const delivery::Route& route = courier.Where();
  if (route.Host.empty()) {
    report.Note("Host is not set, so the server is looked for on this machine");
  }
  const sender::Limits& limits = courier.Limits();
  const std::vector<std::string> nodes = delivery::Nodes(route);
  const delivery::Encryption encryption = delivery::EncryptionOf(route);
  const bool encrypted = !encryption.Mode.empty();
  if (encrypted) {
    // What the handshake offers, and which keys say so (TLSCipherPSK,
    // TLSCipherCert and the others, or the default).
    report.Note("TLSConnect " + encryption.Mode + ": GnuTLS priority \"" + encryption.Priority +
                "\" (" + encryption.PriorityFrom + ")");
  }
  std::vector<std::string> failures;
  bool wrongPeer = false;
  for (const std::string& node : nodes) {
    const auto asked = courier.Probe(node);
    if (!asked) {
      failures.push_back("server " + node + ": " + asked.error().Message());
      continue;
    }
    const std::string name = "server " + node + " (" + asked->Peer + ")";
    if (asked->NotTrapper) {
      failures.push_back(
          name + " accepted a connection" + (encrypted ? " and the TLS handshake" : "") +
          " but did not answer as a Zabbix trapper: " + asked->NotTrapper->Message());
      // A refusal (TLS, or Zabbix's own) comes from a trapper of sorts; what
      // answers no Zabbix reply, or none, is most likely another port.
      wrongPeer = wrongPeer || asked->NotTrapper->Is(Error::Kind::BadInput) ||
                  asked->NotTrapper->Is(Error::Kind::Unreachable);
      continue;
    }
    report.Ok(name + " answered as a Zabbix trapper" + (encrypted ? " over TLS" : "") + " within " +
              within(limits.Request) + "; no value was sent");
  }
  const bool none = failures.size() == nodes.size();
  for (const std::string& failure : failures) {
    if (none) {
      report.Problem(failure);
    } else {
      report.Note(failure + " (another node answered)");
    }
  }
  if (none && wrongPeer) report.Fix(kTrapperPort);
}

std::string ageText(std::time_t seconds) {
  if (seconds < 120) return plural(static_cast<std::size_t>(seconds), "second", "seconds");
  if (seconds < 2 * 3600)
    return plural(static_cast<std::size_t>(seconds / 60), "minute", "minutes");
  if (seconds < 2 * 86400) return plural(static_cast<std::size_t>(seconds / 3600), "hour", "hours");
  return plural(static_cast<std::size_t>(seconds / 86400), "day", "days");
}

// The spool as this user's runs would find it: whether it can be used, the
// bound that runs apply, and what it holds.
void reportSpool(Report& report, const setting::App& settings) {
  const std::string& dir = settings.SpoolPath;
  if (dir.empty()) {
    report.Note("SpoolPath is not set, so a request that does not reach the server is lost");
    return;
  }
  const std::string name = "spool " + dir;
  const auto survey = spool::Probe(dir);
  if (!survey) {
    report.Problem(name + " cannot be used by " + userText() + ": " + survey.error().Message() +
                   "; a request that does not reach the server is not kept");
    return;
  }
  const std::uint64_t bound = spool::Bound(settings.SpoolMaxBytes);
  std::string text = name + " is usable by " + userText() + ", bounded at " +
                     std::to_string(bound) + " bytes (SpoolMaxBytes)";
  if (survey->Absent) {
    text += "; it does not exist yet, the first request kept makes it";
  } else {
    text += "; it holds " + plural(survey->Requests, "request", "requests") + " of " +
            plural(survey->Values, "value", "values") + " in " +
            plural(static_cast<std::size_t>(survey->Bytes), "byte", "bytes");
    if (survey->OldestAge) text += ", the oldest kept " + ageText(*survey->OldestAge) + " ago";
  }
  report.Ok(text);
  if (bound == 0) report.Note(name + ": a bound of 0 bytes drops each request as it is kept");
  if (survey->SetAside > 0) {
    report.Note(name + ": " + plural(survey->SetAside, "entry", "entries") +
                " set aside (.bad-*), never sent");
  }
  if (survey->Odd > 0) {
    report.Note(name + ": " + plural(survey->Odd, "entry", "entries") +
                " named as a request but no whole request file of " + userText() +
                ", set aside by the next run that meets it");
  }
  if (survey->Requests > 0 || survey->SetAside > 0) {
    report.Note(name +
                ": kestrin kept lists each kept value with its tries, its wait and why it "
                "was kept (--json for scripts)");
  }
}

// How soon values refused for want of their items go again, when
// DiscoveryRetry makes it sooner than DiscoveryWait; nothing otherwise.
std::string retryText(const setting::App& s) {
  if (s.DiscoveryRetry <= 0 || s.DiscoveryRetry >= s.DiscoveryWait) return {};
  return ", the first time " + std::to_string(s.DiscoveryRetry) +
         " s after it (DiscoveryRetry) and again at doubling gaps";
}

// Discovery, when it is on: whether its registry beside the spool can be
// used, and what runs do with the names.
void reportDiscovery(Report& report, const setting::App& s) {
  if (s.Discovery != 1) return;
  if (s.SpoolPath.empty()) {
    report.Problem(
        "Discovery = 1 needs SpoolPath, beside which the registry of names is kept; without "
        "it, monitor runs send the keys of discovery off, each with an ERROR entry");
    return;
  }
  const std::string dir = s.SpoolPath + std::string(discovery::kRegistryDir);
  const std::string name = "discovery registry " + dir;
  const auto survey = discovery::Probe(dir);
  if (!survey) {
    report.Problem(name + " cannot be used by " + userText() + ": " + survey.error().Message() +
                   "; monitor runs keep the values of names they cannot note until it can be");
    return;
  }
  std::string text = name + " is usable by " + userText();
  text += survey->Absent ? "; it does not exist yet, the first monitor run makes it"
                         : "; it holds the names of " + plural(survey->Hosts, "host", "hosts");
  report.Ok(text);
  for (const std::string& path : survey->Unreplaceable) {
    report.Problem("discovery registry " + path +
                   " is a directory in place of a host's registry file, which no run can "
                   "replace: the values of that host's names that it cannot vouch for are kept");
    report.Fix("remove it (rm -r " + path +
               "): the next monitor run makes the file anew, and the kept values go after their "
               "list");
  }
  report.Note("discovery: a name unseen for " + std::to_string(s.DiscoveryForget) +
              " s leaves its list (DiscoveryForget), whole lists go out again every " +
              std::to_string(s.DiscoveryRefresh) +
              " s (DiscoveryRefresh), values wait for their list to be taken and are re-sent "
              "when refused within " +
              std::to_string(s.DiscoveryWait) + " s of it (DiscoveryWait)" + retryText(s));
}

// The redirects of a proxy group that runs remember beside the spool: each
// host's proxy, asked as the server is, so that one that no longer answers
// is named (the next run of its host forgets it and asks Host again).
void reportRedirects(Report& report, const Context& context) {
  const delivery::Courier courier = CourierOf(context);
  const delivery::Route& route = courier.Where();
  if (route.RedirectDir.empty()) return;
  const std::int64_t now = context.Env.Time().Seconds();
  const auto listing = redirect::List(route.RedirectDir, now);
  if (!listing) {
    report.Problem("redirect memory " + route.RedirectDir + " cannot be used by " + userText() +
                   ": " + listing.error().Message() +
                   "; runs ask Host for every request of a host behind a proxy group");
    return;
  }
  for (const Error& problem : listing->Problems) {
    report.Note("redirect memory: " + problem.Message() + " (ignored by runs)");
  }
  for (const redirect::Entry& entry : listing->Entries) {
    const std::string text = "redirect: host " + Quote(entry.Host) + " goes to its proxy " +
                             sender::RedirectText(entry.Where) + ", remembered " +
                             ageText(std::max<std::time_t>(0, now - entry.Saved)) + " ago";
    const auto asked = courier.Probe(entry.Where.Address);
    if (asked && !asked->NotTrapper) {
      report.Ok(text + "; it answered as a Zabbix trapper");
      continue;
    }
    report.Note(text + "; it no longer answers (" +
                (asked ? asked->NotTrapper->Message() : asked.error().Message()) +
                "): the host's next run forgets it and asks Host where the host is now");
  }
}

}  // namespace

int Check(const Context& context, const Args& args) {
  const setting::App& settings = context.Settings;
  Report report;
  reportSettings(report, context.From);
  const auto failed = context.Log.Open(settings.LogSavePath);
  if (!failed) context.Log.Info(args[1]);
  reportLog(report, context, !failed, failed ? failed->Message() : "");
  if (!failed) reportDayLog(report, context);
  reportTrapFile(report, context.Env, settings.TrapFile);
  reportServer(report, context);
  reportSpool(report, settings);
  reportRedirects(report, context);
  reportDiscovery(report, settings);

  const int problems = report.Problems();
  const std::string summary = problems == 0   ? "all is well"
                              : problems == 1 ? "1 problem found"
                                              : std::to_string(problems) + " problems found";
  report.Line("", summary);
  if (!failed) context.Log.Info("check:", summary);
  return problems == 0 ? 0 : 1;
}

}  // namespace kestrin
