// The monitor mode's three rules, as a function of the arguments alone:
// which rules fire, the facts of each one's DEBUG entry, and the item values
// it sends. The mode logs and sends them; nothing here logs, reads a clock or
// touches the network. What each rule tests is its row of
// discovery/rule_table.h:
//
//   rule 1: position 4 holds "StoragePool0"       one value, key fusioncube.<4>
//   rule 2: position 6 holds "ManagementCluster"  one value, key fusioncube.<6>.memory
//   rule 3: position 5 holds a "0"                seven values, keys fusioncube.<5>.cpu, ...
//
// Every value is for the host at position 2.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "discovery/rule_table.h"
#include "util/error.h"

namespace kestrin::monitor {

// One item value a rule sends, as yet without its clock.
struct Value {
  std::string Key;
  std::string_view Text;  // the argument that holds it
};

// A rule that fired. Its DEBUG entry shows Host, Item and Shown.
struct Fired {
  discovery::Rule Of;      // which rule
  std::string_view Host;   // position 2
  std::string Item;        // "fusioncube." and the argument that fired the rule
  std::string_view Shown;  // position 3, whichever values the rule sends
  // The values, in the order they are sent; or, for rule 3 without all of
  // positions 7, 8, 9 and 11, the error of kind BadInput that says so.
  std::expected<std::vector<Value>, Error> Values;
};

// The rules that `args` fire, in the order they are tested (1, 2, 3). Fails
// with an error of kind BadInput when positions 2 to 6 are not all given.
std::expected<std::vector<Fired>, Error> Rules(const Args& args);

// The message of the WARN entry of a run with positions 2 to 6 that fires no
// rule: what the run had and the text each rule looks for, since its values
// go nowhere.
//   monitor: no rule fired, nothing sent: host "fc-01"; position 4 "pool-ssd-02" holds no
//   "StoragePool0" (rule 1), ...
std::string NoRuleFired(const Args& args);

}  // namespace kestrin::monitor
