// The monitor mode with discovery on (Discovery = 1): each fired rule's
// values go under keys that carry its name as a parameter, after the
// discovery value of its list when the server must be told of the name.
//
//   rule 1  fusioncube.pool[<4>]             discovery fusioncube.pool.discovery, {#POOL}
//   rule 2  fusioncube.cluster.memory[<6>]   discovery fusioncube.cluster.discovery, {#CLUSTER}
//   rule 3  fusioncube.node.cpu[<5>], ...    discovery fusioncube.node.discovery, {#NODE}
//
// The names of a run are noted in the registry once, before anything is
// sent. Discovery needs SpoolPath: the registry is kept in its directory
// .discovery; without it every run writes an ERROR entry and sends today's
// keys, as with discovery off.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "discovery/discovery.h"
#include "monitor_rules.h"

namespace kestrin {

class MonitorDiscovery {
 public:
  // Reads the settings; with discovery on, notes the names of the rules in
  // `fired` whose values are complete.
  explicit MonitorDiscovery(std::span<const monitor::Fired> fired);

  // Whether the rules go the discovery way.
  bool On() const { return on_; }

  // Sends `rule`, one of the rules given, the discovery way: the discovery
  // value first when its list must go out, then the values, or the ERROR
  // entry that says why its name cannot have them. Gives false when the
  // server was not reached (or did not take a request).
  bool Send(const delivery::Route& route, const monitor::Fired& rule) const;

 private:
  struct Entry {
    const monitor::Fired* Rule = nullptr;
    discovery::Rule Of{};
    std::string Name;
    std::vector<std::string> Keys;  // one per value; empty when the name is refused
    std::optional<Error> Refused;
    discovery::Step Step;
  };

  bool on_ = false;
  std::vector<Entry> entries_;
};

}  // namespace kestrin
