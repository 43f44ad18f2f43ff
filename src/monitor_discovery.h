// The monitor mode with discovery on (Discovery = 1): each fired rule's
// values go under keys that carry its name as a parameter, after the
// discovery value of its list when the server must be told of the name.
//
//   rule 1  fusioncube.pool[<4>]             discovery fusioncube.pool.discovery, {#POOL}
//   rule 2  fusioncube.cluster.memory[<6>]   discovery fusioncube.cluster.discovery, {#CLUSTER}
//   rule 3  fusioncube.node.cpu[<5>], ...    discovery fusioncube.node.discovery, {#NODE}
//
// The names of a run are noted in the registry once, before anything is
// sent. A name's values go only once the server has taken a list that held
// it: while its list is refused, does not reach the server, or cannot be
// noted (the registry cannot be used), they are kept unsent and wait. Kept
// requests wait by the same rules when they are re-sent: DiscoveryLists is
// re-sending's gate, and sends the lists they wait for. Discovery needs
// SpoolPath: the registry is kept in its directory .discovery; without it
// every monitor run writes an ERROR entry and sends today's keys, as with
// discovery off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "context.h"
#include "delivery/delivery.h"
#include "discovery/discovery.h"
#include "monitor_rules.h"

namespace kestrin {

// The discovery registry as one run sees it: each problem reported once,
// each list announced at most once per host, and what became of it.
class DiscoveryLists final : public delivery::Gate {
 public:
  // Reads the context's settings: on with Discovery = 1 and SpoolPath set.
  // Lists go out over the settings' route, without a gate.
  explicit DiscoveryLists(const Context& context);

  bool On() const { return on_; }

  // discovery::Note for `host`, its problems written as ERROR entries, each
  // once per run.
  discovery::Noted Note(std::string_view host, std::span<const discovery::Seen> seen,
                        std::int64_t now);

  // What became of a list sent to the server.
  enum class Answer { kTaken, kRefused, kNotTaken };
  // Sends `list` for `host` within `limits`: a list sent already in this
  // run gives the same answer, and so does any list of a rule whose last one
  // was refused or did not arrive. Taken, its names are told.
  Answer Announce(std::string_view host, const discovery::Announcement& list,
                  const sender::Limits& limits);

  // Makes `rule`'s list of `host` untold, as discovery::Untell, with an INFO
  // entry when it did: the server refused values of its told names.
  void Untell(std::string_view host, discovery::Rule rule, std::int64_t now);

  std::int64_t Wait() const { return settings_.Wait; }
  // discovery::HeldUntil of a list taken at `sent`.
  std::int64_t HeldUntil(std::int64_t sent) const { return discovery::HeldUntil(sent, settings_); }

  // The gate: a kept request under discovery keys goes once its names are
  // told and their list was taken DiscoveryWait ago (DiscoveryRetry, when
  // set: refused whole before DiscoveryWait, it goes again at doubling
  // gaps); until then it waits, and its untold list is sent; a list the
  // server refuses again after the request's wait drops it.
  Admission Admit(const std::vector<sender::ItemValue>& items, const spool::Marks& marks,
                  const sender::Limits& limits) override;
  Refusal Refused(const std::vector<sender::ItemValue>& items) override;

 private:
  // The names that the keys of `items` carry, each once.
  static std::vector<discovery::Seen> namesOf(const std::vector<sender::ItemValue>& items);

  logging::Log& log_;
  const Clock& clock_;
  bool on_ = false;
  std::optional<delivery::Courier> courier_;  // when on
  discovery::Settings settings_;
  std::set<std::string> reported_;
  std::map<std::string, discovery::Noted, std::less<>> notes_;  // by host
  // By host and rule: the answer to the list last sent, and that list.
  std::map<std::pair<std::string, discovery::Rule>, std::pair<Answer, std::string>> answers_;
};

class MonitorDiscovery {
 public:
  // With discovery on (the context's settings), notes the names of the
  // rules in `fired` whose values are complete.
  MonitorDiscovery(const Context& context, DiscoveryLists& lists,
                   std::span<const monitor::Fired> fired);

  // Whether the rules go the discovery way: when the lists are on, by the
  // same settings.
  bool On() const { return lists_.On(); }

  // The values that Send would send for `rule`, under their keys; none for
  // a name that is refused.
  std::vector<sender::ItemValue> Values(const monitor::Fired& rule) const;

  // Sends `rule`, one of the rules given, the discovery way: the discovery
  // value first when its list must go out, then `values` (as Values gave
  // them), or the ERROR entry that says why its name cannot have them.
  // Gives false when the server was not reached (or did not take a request).
  bool Send(const delivery::Courier& courier, const monitor::Fired& rule,
            std::vector<sender::ItemValue> values);

 private:
  struct Entry {
    const monitor::Fired* Rule = nullptr;
    discovery::Rule Of{};
    std::string Name;
    std::vector<std::string> Keys;  // one per value; empty when the name is refused
    std::optional<Error> Refused;
    discovery::Step Step;
    std::optional<discovery::Announcement> List;  // to go out before the values
  };

  DiscoveryLists& lists_;
  const Clock& clock_;
  std::vector<Entry> entries_;
};

}  // namespace kestrin
