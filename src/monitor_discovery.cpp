/*
 * Ties the run's discovery names to the server's item lists. DiscoveryLists holds one run's state:
 * the registry note per host, the answer per host and list to each announcement, and the registry
 * problems already logged. As a result each problem is logged once, and each list goes out once
 * unless its value changes. MonitorDiscovery, built per run from the fired rules, turns each rule
 * into discovery keys and a planned step through DiscoveryLists::Note. Its Send then announces the
 * rule's list before its values and keeps or forwards them by the answer. Admit and Refused answer
 * for kept requests when they go out again, reading the same notes.
 */
#include "monitor_discovery.h"

#include <algorithm>

#include "discovery/item_names.h"
#include "discovery/key.h"
#include "logging/labels.h"
#include "logging/time_text.h"
#include "sender/request.h"
#include "spool/store.h"
#include "util/quote.h"

namespace kestrin {
namespace {

using discovery::kKeyPrefix;

// "the node list of host "fc-01"", as entries name a list.
std::string listOf(std::string_view host, discovery::Rule rule) {
  return "the " + std::string(discovery::WordOf(rule)) + " list of host " + Quote(host);
}

// The reason given to values that wait because their list was told only recently, both in Refused
// and in Send.
constexpr std::string_view kNotMadeYet = "as the server has not yet made these items";

}  // namespace

// Turns on only when Discovery is 1 and a spool path is set; only then are courier_ made and the
// registry settings filled. The methods that deliver or read the spool reach through courier_, so
// they are for an object that is on.
DiscoveryLists::DiscoveryLists(const Context& context)
    : log_(context.Log), clock_(context.Env.Time()) {
  const setting::App& s = context.Settings;
  if (s.Discovery != 1 || s.SpoolPath.empty()) return;
  on_ = true;
  courier_.emplace(CourierOf(context));
  // The registry directory sits under the spool path.
  settings_ = {s.SpoolPath + std::string(discovery::kRegistryDir), s.DiscoveryForget,
               s.DiscoveryRefresh, s.DiscoveryWait, s.DiscoveryRetry};
}

// Notes this run's names for host in the registry and remembers the result for Admit, Announce and
// Untell. The steps of the result follow the order of seen, one per name, and callers index them
// by position. Each problem message is logged once per run, however many hosts or calls meet it.
discovery::Noted DiscoveryLists::Note(std::string_view host, std::span<const discovery::Seen> seen,
                                      std::int64_t now) {
  discovery::Noted noted = discovery::Note(settings_, host, seen, now);
  if (noted.Made && noted.Usable) {
    // A registry made anew knows only this run's names; those of the values
    // kept for the host go into it too, so that no list it sends lacks them.
    std::vector<discovery::Seen> all(seen.begin(), seen.end());
    // Only kept values of this host count. namesOf drops keys outside any discovery stem and drops
    // repeats of a name.
    const auto kept =
        spool::KeptItems(courier_->Where().SpoolPath,
                         [&](const sender::ItemValue& item) { return item.Host == host; });
    for (discovery::Seen& name : namesOf(kept)) {
      const bool known = std::any_of(all.begin(), all.end(), [&](const discovery::Seen& s) {
        return s.Of == name.Of && s.Name == name.Name;
      });
      if (!known) all.push_back(std::move(name));
    }
    // Example: seen holds two names and the spool keeps values of a third for this host. all then
    // holds three, and the registry is noted again with all of them. The steps are cut back to the
    // first two so they still match seen, since all begins with seen.
    if (all.size() > seen.size()) {
      discovery::Noted again = discovery::Note(settings_, host, all, now);
      again.Planned.Steps.resize(seen.size());
      // The first note's problems come first, so nothing it met is lost when its result is
      // replaced.
      again.Problems.insert(again.Problems.begin(), noted.Problems.begin(), noted.Problems.end());
      noted = std::move(again);
    }
  }
  for (const Error& problem : noted.Problems) {
    if (reported_.insert(problem.Message()).second) {
      log_.Error(logging::label::kRegistryProblem, problem);
    }
  }
  // Replaces any earlier note for the host; Admit, Untell, Refused and Announce read the latest
  // one.
  notes_.insert_or_assign(std::string(host), noted);
  return noted;
}

// Sends the list as one discovery value and remembers the answer per host and rule, together with
// the list's value. A refused or undelivered list answers from that memory for the rest of the
// run. A taken list is sent again only when its value differs from the one taken.
DiscoveryLists::Answer DiscoveryLists::Announce(std::string_view host,
                                                const discovery::Announcement& list,
                                                const sender::Limits& limits) {
  // A list the server refused, or that did not reach it, is not sent again
  // in this run; one it took goes again only when it has grown since.
  const auto once = std::make_pair(std::string(host), list.Of);
  if (const auto it = answers_.find(once);
      it != answers_.end() &&
      (it->second.first != Answer::kTaken || it->second.second == list.Value)) {
    return it->second.first;
  }
  // Read before delivery; this moment is what Told and MarkTold record.
  const std::int64_t at = clock_.Seconds();
  std::vector<sender::ItemValue> value;
  value.push_back(sender::MakeItemValue(host, discovery::DiscoveryKeyOf(list.Of), list.Value));
  const sender::SenderRequest request = sender::MakeRequest(std::move(value));
  log_.Debug(logging::label::kSenderData, request.Data);
  const auto failure = courier_->Deliver(request, limits);
  Answer answer = Answer::kTaken;
  // An empty failure means the server took the request. Told writes the registry file, while
  // MarkTold updates the note in memory, so later Admit, Refused and Untell calls in this run see
  // the list as told.
  if (!failure) {
    if (auto err = discovery::Told(settings_, host, list, at)) {
      if (reported_.insert(err->Message()).second) {
        log_.Error(logging::label::kRegistryProblem, *err,
                   "(the list goes out again with the next run)");
      }
    }
    if (auto it = notes_.find(host); it != notes_.end() && it->second.Now) {
      discovery::MarkTold(*it->second.Now, list, at);
    }
  } else if (failure->Is(Error::Kind::Rejected)) {
    answer = Answer::kRefused;
    log_.Info(std::string(logging::label::kListRefused) + listOf(host, list.Of) + " (" +
              failure->Message() +
              "): its names stay untold, and the list goes out again with the next run");
  } else {
    answer = Answer::kNotTaken;
    log_.Error(logging::label::kSendFailed, *failure,
               "not kept: the list goes out again, whole, before the values of its names");
  }
  // The value is stored with the answer so that a later call can tell a changed list from the same
  // one.
  answers_.insert_or_assign(once, std::make_pair(answer, list.Value));
  return answer;
}

// Marks the host's list for rule as untold in memory and in the registry, so the next run
// announces it again. Nothing happens without a note holding the registry, or when MarkUntold
// gives false. taken is read before the mark, so the entry names when the list had been taken. A
// registry write error is logged once and takes the place of the Info entry.
void DiscoveryLists::Untell(std::string_view host, discovery::Rule rule, std::int64_t now) {
  auto it = notes_.find(host);
  if (it == notes_.end() || !it->second.Now) return;
  discovery::Registry& known = *it->second.Now;
  const std::int64_t taken = known.Of(rule).Sent;
  if (!discovery::MarkUntold(known, rule, now, settings_)) return;
  if (auto err = discovery::Untell(settings_, host, rule, now)) {
    if (reported_.insert(err->Message()).second) log_.Error(logging::label::kRegistryProblem, *err);
    return;
  }
  log_.Info("discovery: the server refused values of names in " + listOf(host, rule) +
            ", which it took at " + LocalDateTime(taken) +
            ": it has lost the list (a template linked anew, a host made anew), which goes "
            "out again with the next run");
}

// Gives each discovery name once, as a pair of rule and name, in order of first appearance. Each
// key is tried against the stems in kRules order and counts only for the first that matches; a key
// matching no stem adds nothing.
std::vector<discovery::Seen> DiscoveryLists::namesOf(const std::vector<sender::ItemValue>& items) {
  std::vector<discovery::Seen> seen;
  for (const sender::ItemValue& item : items) {
    for (const discovery::Rule rule : discovery::kRules) {
      auto name = discovery::NameInKey(item.Key, discovery::StemOf(rule));
      if (!name) continue;
      const bool known = std::any_of(seen.begin(), seen.end(), [&](const discovery::Seen& s) {
        return s.Of == rule && s.Name == *name;
      });
      if (!known) seen.push_back({rule, std::move(*name)});
      break;
    }
  }
  return seen;
}

// Decides for a kept request of discovered names whether it goes now, waits, stops the resend or
// is dropped. A request without such names gets the default admission. The host of the first item
// stands for the whole request.
delivery::Gate::Admission DiscoveryLists::Admit(const std::vector<sender::ItemValue>& items,
                                                const spool::Marks& marks,
                                                const sender::Limits& limits) {
  const std::vector<discovery::Seen> seen = namesOf(items);
  if (seen.empty()) return {};
  const std::string& host = items.front().Host;
  const std::int64_t now = clock_.Seconds();
  // Read once per host and run, and looked up as it stands, unless the
  // names are new to it; a registry that could not be used is not tried
  // again: the request waits.
  const auto known = notes_.find(host);
  // A note that found the registry unusable makes every request of that host wait for the rest of
  // the run.
  if (known != notes_.end() && !known->second.Usable) return {Verdict::kWait, 0, false, {}};
  discovery::Plan plan;
  if (known != notes_.end() && known->second.Now) {
    // Steps come from the note already held, one per name, stopping at the first name StepOf
    // cannot place. For example, three names of which the registry knows two give two steps, and
    // the request is then noted anew below.
    for (const discovery::Seen& name : seen) {
      auto step = discovery::StepOf(*known->second.Now, name, now, settings_);
      if (!step) break;
      plan.Steps.push_back(std::move(*step));
    }
    for (const discovery::Rule rule : discovery::kRules) {
      bool untold = false;
      for (std::size_t i = 0; i < plan.Steps.size(); ++i) {
        untold = untold || (seen[i].Of == rule && plan.Steps[i].Untold);
      }
      if (untold) plan.Announcements.push_back(discovery::AnnouncementOf(*known->second.Now, rule));
    }
  }
  // From here plan.Steps has one step per name of seen, in seen's order, which the loops indexing
  // both by i rely on.
  if (plan.Steps.size() < seen.size()) {
    const discovery::Noted noted = Note(host, seen, now);
    if (!noted.Usable) return {Verdict::kWait, 0, false, {}};
    plan = noted.Planned;
  }
  Admission admission;
  // A refused name drops the whole request, and an unnoted one makes it wait at once. A step with
  // NotBefore makes it wait but still lets the announcements below go out.
  for (const discovery::Step& step : plan.Steps) {
    if (step.Refused) {
      return {Verdict::kDrop, 0, false,
              "its name cannot join its list: " + step.Refused->Message()};
    }
    if (step.Unnoted) return {Verdict::kWait, 0, false, {}};
    if (step.NotBefore) admission = {Verdict::kWait, 0, false, {}};
  }
  // Every list due is announced, but only a list that some name of this request waits for decides
  // the outcome. Not taken stops the resend, and taken makes the values wait for the server to
  // make the items. Refused drops the request after its one wait, and otherwise the request waits
  // settings_.Wait from now.
  for (const discovery::Announcement& list : plan.Announcements) {
    bool waits = false;  // for this list, not only refreshed
    for (std::size_t i = 0; i < seen.size(); ++i) {
      waits = waits || (seen[i].Of == list.Of && plan.Steps[i].Untold);
    }
    const Answer answer = Announce(host, list, limits);
    if (!waits) continue;  // a refresh: the values go whatever it met
    if (answer == Answer::kNotTaken) return {Verdict::kStop, 0, false, {}};
    if (answer == Answer::kTaken) return {Verdict::kWait, 0, false, {}};
    // Refused after this request had its one wait: the server refuses the
    // list itself. Before, the request waits it, however long it was kept.
    if (delivery::HadItsWait(marks)) {
      return {Verdict::kDrop, 0, false,
              "the server refuses " + listOf(host, list.Of) +
                  " itself: link the discovery template to the host, and see that its "
                  "discovery rule is enabled"};
    }
    return {Verdict::kWait, now + settings_.Wait, true, {}};
  }
  return admission;
}

// Explains a kept request that the server refused after its wait, and says when to try it again;
// only the rule of the first discovery name is looked at. If RetryAt still gives a time for a list
// told recently, the items may not exist yet. Otherwise the list is marked untold so the next run
// sends it again. The reason then names when the list was taken, or, if it never was, points at
// the template and the discovery rule.
delivery::Gate::Refusal DiscoveryLists::Refused(const std::vector<sender::ItemValue>& items) {
  const std::vector<discovery::Seen> seen = namesOf(items);
  if (seen.empty()) {
    return {courier_->Where().RefusedWait,
            "refused again after its wait: the server has no such item for the host"};
  }
  const std::string& host = items.front().Host;
  const std::int64_t now = clock_.Seconds();
  const auto known = notes_.find(host);
  if (known != notes_.end() && known->second.Now) {
    const discovery::List& list = known->second.Now->Of(seen.front().Of);
    const std::int64_t taken = list.Sent;
    // Sent of 0 means the list was never taken, and then no retry time is asked for.
    if (const auto again = taken > 0 ? discovery::RetryAt(taken, now, settings_) : std::nullopt) {
      // The server may not have loaded the items yet: sent again soon.
      return {settings_.Wait, std::string(kNotMadeYet), *again};
    }
    Untell(host, seen.front().Of, now);
    if (taken > 0) {
      return {settings_.Wait, "the server took " + listOf(host, seen.front().Of) + " at " +
                                  LocalDateTime(taken) +
                                  " and refuses these values still: it has made no such items "
                                  "(see the state and error of the host's discovery rule)"};
    }
  }
  return {settings_.Wait, "the server refuses " + listOf(host, seen.front().Of) +
                              ": link the discovery template to the host, and see that its "
                              "discovery rule is enabled"};
}

// Off unless Discovery is 1; without a spool path it logs the error and stays off, leaving the
// values under their plain keys. For each fired rule with values it makes an entry holding the
// name after the key prefix and one discovery key per value. It then notes every unrefused name at
// once, for the host of the first fired rule.
MonitorDiscovery::MonitorDiscovery(const Context& context, DiscoveryLists& lists,
                                   std::span<const monitor::Fired> fired)
    : lists_(lists), clock_(context.Env.Time()) {
  const setting::App& s = context.Settings;
  if (s.Discovery != 1) return;
  if (s.SpoolPath.empty()) {
    context.Log.Error("discovery:",
                      "Discovery = 1 needs SpoolPath, beside which the registry of names is kept; "
                      "values sent under the keys of discovery off");
    return;
  }
  std::vector<discovery::Seen> seen;
  std::vector<std::size_t> noted;  // the entry of each Seen
  for (const monitor::Fired& rule : fired) {
    if (!rule.Values || rule.Values->empty()) continue;
    Entry entry;
    entry.Rule = &rule;
    entry.Of = rule.Of;
    entry.Name = rule.Item.substr(kKeyPrefix.size());
    const std::string stem = discovery::StemOf(entry.Of);
    auto parameter = discovery::ParameterOf(entry.Name);
    if (!parameter) entry.Refused = std::move(parameter.error());
    // Each key is the stem of the rule's kind plus the value key's suffix, built with the name's
    // parameter: a value key equal to Item plus ".cpu" gives stem plus ".cpu". The first failure
    // refuses the whole entry and clears the keys made so far, so Values gives nothing for it.
    for (std::size_t i = 0; parameter && i < rule.Values->size(); ++i) {
      // The key's suffix after the name, as the rule gives it (".cpu", ...).
      const std::string_view suffix =
          std::string_view((*rule.Values)[i].Key).substr(rule.Item.size());
      auto key = discovery::ItemKey(stem + std::string(suffix), *parameter);
      if (!key) {
        entry.Refused = std::move(key.error());
        entry.Keys.clear();
        break;
      }
      entry.Keys.push_back(std::move(*key));
    }
    if (!entry.Refused) {
      entry.Refused = discovery::CheckItemNames(entry.Of, *discovery::CharactersOf(entry.Name));
      if (entry.Refused) entry.Keys.clear();
    }
    if (!entry.Refused) {
      seen.push_back({entry.Of, entry.Name});
      noted.push_back(entries_.size());
    }
    // Refused entries are kept too, so Send can log why their values are not sent. noted maps each
    // position in seen to its entry, because refused entries are left out of seen.
    entries_.push_back(std::move(entry));
  }
  if (seen.empty()) return;
  const std::string_view host = fired.front().Host;
  discovery::Noted result = lists_.Note(host, seen, clock_.Seconds());
  for (std::size_t i = 0; i < noted.size(); ++i) {
    Entry& entry = entries_[noted[i]];
    // The steps of the note follow seen, so step i belongs to the entry noted[i]. Each entry also
    // takes the announcement of its rule's list, if the note planned one.
    entry.Step = std::move(result.Planned.Steps[i]);
    for (discovery::Announcement& list : result.Planned.Announcements) {
      if (list.Of == entry.Of) entry.List = std::move(list);
    }
  }
}

// Keys[i] was built from value i of the rule, so the two vectors pair up by position. An entry
// refused when built, or by its step, gives no values.
std::vector<sender::ItemValue> MonitorDiscovery::Values(const monitor::Fired& rule) const {
  std::vector<sender::ItemValue> values;
  for (const Entry& entry : entries_) {
    if (entry.Rule != &rule || entry.Refused || entry.Step.Refused) continue;
    for (std::size_t i = 0; i < entry.Keys.size(); ++i) {
      values.push_back(sender::MakeItemValue(rule.Host, entry.Keys[i], (*rule.Values)[i].Text));
    }
  }
  return values;
}

// Uses the last entry of this rule. A rule without an entry, or with a refused name, returns true:
// nothing is sent and nothing counts as undelivered, so the run's resend still goes.
bool MonitorDiscovery::Send(const delivery::Courier& courier, const monitor::Fired& rule,
                            std::vector<sender::ItemValue> made) {
  const Entry* entry = nullptr;
  for (const Entry& candidate : entries_) {
    if (candidate.Rule == &rule) entry = &candidate;
  }
  if (entry == nullptr) return true;
  logging::Log& log = courier.Log();
  const std::string word(discovery::WordOf(entry->Of));
  const std::optional<Error>& refused = entry->Refused ? entry->Refused : entry->Step.Refused;
  if (refused) {
    log.Error("discovery:", word, "name " + Quote(entry->Name) + " refused,",
              refused->Message() + "; its values are not sent");
    return true;
  }
  const sender::SenderRequest values = sender::MakeRequest(std::move(made));
  const std::int64_t now = clock_.Seconds();
  const std::int64_t wait = lists_.Wait();
  // The registry could not note the names, so the values are kept unsent with their reason and the
  // call returns true.
  if (entry->Step.Unnoted) {
    courier.KeepUnsent(values, {0,
                                "as the discovery registry could not note their names (see its "
                                "ERROR entry); they go once a run has told the server of them"});
    return true;
  }
  // The list goes first. If the names wait for it and it was not taken, the values are kept until
  // now plus the wait. The result is then true when the server refused the list, and false when
  // the list did not reach the server, which makes sendAll report the run as not delivered.
  if (entry->List) {
    const auto answer = lists_.Announce(rule.Host, *entry->List, courier.Limits());
    if (entry->Step.Untold && answer != DiscoveryLists::Answer::kTaken) {
      // Sent now, they would be refused for certain.
      const bool refusedList = answer == DiscoveryLists::Answer::kRefused;
      courier.KeepUnsent(
          values,
          {now + wait, refusedList ? "as the server did not take " + listOf(rule.Host, entry->Of) +
                                         "; it goes out again with the next run"
                                   : "as " + listOf(rule.Host, entry->Of) +
                                         " did not reach the server; it goes out again, "
                                         "whole, before them"});
      return refusedList;
    }
  }
  log.Debug(logging::label::kSenderData, values.Data);
  // Items just made reach the server's configuration cache only at its next
  // sync: a refusal meanwhile is kept and tried again after the wait. Told
  // longer ago, a refusal says the server has lost the list: it goes out
  // again, and the values wait for it.
  const bool justTold =
      entry->Step.Untold || entry->Step.NotBefore.has_value() || entry->Step.RetryAt.has_value();
  // A list taken just now was taken at `now`.
  const std::int64_t notBefore =
      entry->Step.NotBefore.value_or(entry->Step.RetryAt.value_or(lists_.HeldUntil(now)));
  // A name told just now waits, if refused, until its step's NotBefore, else its RetryAt, else
  // HeldUntil(now). A name told long ago gets now plus the wait, with the lost-list reason
  // instead.
  const delivery::Patience patience =
      justTold ? delivery::Patience{notBefore, std::string(kNotMadeYet), wait}
               : delivery::Patience{now + wait,
                                    "as the server has lost the list of these names, which goes "
                                    "out again with the next run",
                                    wait};
  const delivery::Result result = courier.Forward(values, patience);
  // Only a whole refusal of values told long ago marks the list untold, so the next run announces
  // it again; refusals right after telling are waited out. Only kNotTaken counts as undelivered.
  if (result == delivery::Result::kRefusedWhole && !justTold) {
    lists_.Untell(rule.Host, entry->Of, now);
  }
  return result != delivery::Result::kNotTaken;
}

}  // namespace kestrin
