#include "monitor_discovery.h"

#include <ctime>

#include "discovery/key.h"
#include "logging/log.h"
#include "sender/request.h"
#include "setting/setting.h"
#include "util/quote.h"

namespace kestrin {
namespace {

constexpr std::string_view kPrefix = "fusioncube.";
constexpr std::string_view kRegistry = "/.discovery";

// The rule that made `fired`, by the shape of its values (monitor_rules.h):
// seven for rule 3, the key itself for rule 1, the key and ".memory" for 2.
discovery::Rule ruleOf(const monitor::Fired& fired) {
  if (fired.Values->size() > 1) return discovery::Rule::kNode;
  if (fired.Values->front().Key == fired.Item) return discovery::Rule::kPool;
  return discovery::Rule::kCluster;
}

bool send(const delivery::Route& route, std::vector<sender::ItemValue> metrics,
          const delivery::Patience& patience = {}) {
  const sender::SenderRequest packet = sender::MakeRequest(std::move(metrics));
  logging::Debug("zabbix sender data:", packet.Data);
  return delivery::Forward(route, packet, patience);
}

}  // namespace

MonitorDiscovery::MonitorDiscovery(std::span<const monitor::Fired> fired) {
  const setting::App& s = setting::AppSetting;
  if (s.Discovery != 1) return;
  if (s.SpoolPath.empty()) {
    logging::Error("discovery:",
                   "Discovery = 1 needs SpoolPath, beside which the registry of names is kept; "
                   "values sent under the keys of discovery off");
    return;
  }
  on_ = true;
  std::vector<discovery::Seen> seen;
  std::vector<std::size_t> noted;  // the entry of each Seen
  for (const monitor::Fired& rule : fired) {
    if (!rule.Values || rule.Values->empty()) continue;
    Entry entry;
    entry.Rule = &rule;
    entry.Of = ruleOf(rule);
    entry.Name = rule.Item.substr(kPrefix.size());
    const std::string stem = discovery::StemOf(entry.Of);
    auto parameter = discovery::ParameterOf(entry.Name);
    if (!parameter) entry.Refused = std::move(parameter.error());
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
      seen.push_back({entry.Of, entry.Name});
      noted.push_back(entries_.size());
    }
    entries_.push_back(std::move(entry));
  }
  if (seen.empty()) return;
  const discovery::Settings settings{s.SpoolPath + std::string(kRegistry), s.DiscoveryForget,
                                     s.DiscoveryRefresh, s.DiscoveryWait};
  const std::string_view host = fired.front().Host;
  discovery::Noted result = discovery::Note(settings, host, seen, std::time(nullptr));
  for (const Error& problem : result.Problems) logging::Error("discovery registry:", problem);
  for (std::size_t i = 0; i < noted.size(); ++i) {
    entries_[noted[i]].Step = std::move(result.Steps[i]);
  }
}

bool MonitorDiscovery::Send(const delivery::Route& route, const monitor::Fired& rule) const {
  const Entry* entry = nullptr;
  for (const Entry& candidate : entries_) {
    if (candidate.Rule == &rule) entry = &candidate;
  }
  if (entry == nullptr) return true;
  const std::string word(discovery::WordOf(entry->Of));
  const std::optional<Error>& refused = entry->Refused ? entry->Refused : entry->Step.Refused;
  if (refused) {
    logging::Error("discovery:", word, "name " + Quote(entry->Name) + " refused,",
                   refused->Message() + "; its values are not sent");
    return true;
  }
  bool reached = true;
  if (entry->Step.Discovery) {
    std::vector<sender::ItemValue> discovery;
    discovery.push_back(sender::MakeItemValue(rule.Host, discovery::DiscoveryKeyOf(entry->Of),
                                              *entry->Step.Discovery));
    reached = send(route, std::move(discovery));
  }
  std::vector<sender::ItemValue> metrics;
  metrics.reserve(entry->Keys.size());
  for (std::size_t i = 0; i < entry->Keys.size(); ++i) {
    metrics.push_back(sender::MakeItemValue(rule.Host, entry->Keys[i], (*rule.Values)[i].Text));
  }
  // Items just made reach the server's configuration cache only at its next
  // sync: a refusal meanwhile is kept and tried again after the wait.
  delivery::Patience patience;
  if (entry->Step.NotBefore) patience.NotBefore = *entry->Step.NotBefore;
  return send(route, std::move(metrics), patience) && reached;
}

}  // namespace kestrin
