/*
 * Keeps each host's per-rule name lists and decides, run by run, which lists go to the server and
 * how long a name's values are held back. Update first forgets names unseen for longer than
 * Forget, then adds or refreshes each Seen name, takes its Step from StepOf, and queues at most
 * one announcement per rule. Those announcements are filled only after the loop, so each holds
 * every name of that call. Once the server takes a list, MarkTold flags its names and moves Sent
 * forward, and MarkUntold clears the flags once Wait has passed since Sent. HeldUntil and RetryAt
 * derive the hold-back times from Sent.
 */
#include "discovery/discovery.h"

#include <algorithm>
#include <array>

#include "sender/json.h"

namespace kestrin::discovery {
namespace {

// A seen name's last-seen time is written again only once it is this old, so
// that runs whose names are known write nothing: forgetting is that much
// less exact.
std::int64_t touchAfter(const Settings& settings) {
  // With Forget 1000 a seen name's time is rewritten only once it is 62 s old or more, and a
  // Forget under 16 still gives 1, never 0.
  return std::max<std::int64_t>(1, settings.Forget / 16);
}

}  // namespace

std::string StemOf(Rule rule) { return std::string(kKeyPrefix).append(WordOf(rule)); }

std::string DiscoveryKeyOf(Rule rule) { return StemOf(rule) + ".discovery"; }

std::string_view MacroOf(Rule rule) { return RowOf(rule).Macro; }

std::string DiscoveryValue(Rule rule, std::span<const Name> names) {
  std::string out = "[";
  for (const Name& name : names) {
    // Every object but the first gets a comma before it, since out holds only "[" until then; no
    // names give "[]".
    if (out.size() > 1) out.push_back(',');
    out.push_back('{');
    sender::AppendJsonString(out, MacroOf(rule));
    out.push_back(':');
    sender::AppendJsonString(out, name.Text);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Plan Update(Registry& registry, std::span<const Seen> seen, std::int64_t now,
            const Settings& settings, bool& changed) {
  changed = false;
  for (List& list : registry.Lists) {
    const auto forgotten = std::erase_if(
        list.Names, [&](const Name& name) { return now - name.Last > settings.Forget; });
    if (forgotten > 0) changed = true;
  }
  Plan plan;
  plan.Steps.resize(seen.size());
  std::array<bool, kRules.size()> announced{};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    Step& step = plan.Steps[i];
    List& list = registry.Of(seen[i].Of);
    auto found = std::find_if(list.Names.begin(), list.Names.end(),
                              [&](const Name& name) { return name.Text == seen[i].Name; });
    if (found == list.Names.end()) {
      // A full list takes no new name, so the Step holds only Refused and no announcement is
      // queued for it, while known names of that list are handled as usual.
      if (list.Names.size() >= kMaxNames) {
        step.Refused =
            Error("the " + std::string(WordOf(seen[i].Of)) + " list of this host holds " +
                      std::to_string(kMaxNames) + " names, as many as it may",
                  Error::Kind::BadInput);
        continue;
      }
      list.Names.push_back(Name{seen[i].Name, now, now, false});
      found = list.Names.end() - 1;
      changed = true;
    } else if (now - found->Last >= touchAfter(settings)) {
      found->Last = now;
      changed = true;
    }
    // A told name's values go at once, also while its list is refreshed.
    step = *StepOf(registry, seen[i], now, settings);
    // With Refresh 100 and Sent 1000, the list is due again at 1100, not at 1099.
    const bool due = step.Untold || list.Sent == 0 || now - list.Sent >= settings.Refresh;
    auto& once = announced[static_cast<std::size_t>(seen[i].Of)];
    if (due && !once) {
      once = true;
      plan.Announcements.push_back({seen[i].Of, {}, {}});
    }
  }
  // Each with the whole list, the names of every Seen of its rule included.
  for (Announcement& announcement : plan.Announcements) {
    announcement = AnnouncementOf(registry, announcement.Of);
  }
  return plan;
}

std::optional<Step> StepOf(const Registry& registry, const Seen& seen, std::int64_t now,
                           const Settings& settings) {
  const List& list = registry.Of(seen.Of);
  const auto found = std::find_if(list.Names.begin(), list.Names.end(),
                                  [&](const Name& name) { return name.Text == seen.Name; });
  if (found == list.Names.end()) return std::nullopt;
  Step step;
  step.Untold = !found->Told;
  if (found->Told && settings.Wait > 0 && now < list.Sent + settings.Wait) {
    if (const std::int64_t held = HeldUntil(list.Sent, settings); now < held) {
      step.NotBefore = held;
    }
    step.RetryAt = RetryAt(list.Sent, now, settings);
  }
  return step;
}

std::int64_t HeldUntil(std::int64_t sent, const Settings& settings) {
  const bool retries = settings.Retry > 0 && settings.Retry < settings.Wait;
  return sent + (retries ? settings.Retry : settings.Wait);
}

std::optional<std::int64_t> RetryAt(std::int64_t sent, std::int64_t now, const Settings& settings) {
  const std::int64_t last = sent + settings.Wait;
  if (settings.Retry <= 0 || settings.Retry >= settings.Wait || now >= last) return std::nullopt;
  std::int64_t at = sent + settings.Retry;
  // Take sent 1000, Retry 10 and Wait 120: the candidates fall at 1010, 1030, 1070 and 1150, so
  // now 1070 gives 1120, the end of the wait.
  for (std::int64_t gap = settings.Retry * 2; at <= now && at < last; gap *= 2) at += gap;
  return std::min(at, last);
}

Announcement AnnouncementOf(const Registry& registry, Rule rule) {
  const List& list = registry.Of(rule);
  Announcement announcement{rule, DiscoveryValue(rule, list.Names), {}};
  announcement.Names.reserve(list.Names.size());
  for (const Name& name : list.Names) announcement.Names.push_back(name.Text);
  return announcement;
}

void MarkTold(Registry& registry, const Announcement& told, std::int64_t at) {
  List& list = registry.Of(told.Of);
  for (Name& name : list.Names) {
    if (std::find(told.Names.begin(), told.Names.end(), name.Text) != told.Names.end()) {
      name.Told = true;
    }
  }
  // Sent only moves forward, so an older acceptance reported late cannot pull it back; names added
  // after the announcement was built stay untold.
  list.Sent = std::max(list.Sent, at);
}

bool MarkUntold(Registry& registry, Rule rule, std::int64_t now, const Settings& settings) {
  List& list = registry.Of(rule);
  if (list.Sent == 0 || now < list.Sent + settings.Wait) return false;
  bool any = false;
  for (Name& name : list.Names) {
    // Told is read before it is cleared, so a second call with nothing told returns false; Sent is
    // left as it was.
    any = any || name.Told;
    name.Told = false;
  }
  return any;
}

}  // namespace kestrin::discovery
