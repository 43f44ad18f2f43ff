// The monitor mode's three rules, as a function of the arguments alone:
// which rules fire, the facts of each one's DEBUG entry, and the item values
// it sends. The mode logs and sends them; nothing here logs, reads a clock or
// touches the network.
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
#include "util/error.h"

namespace kestrin::monitor {

// One item value a rule sends, as yet without its clock.
struct Value {
  std::string Key;
  std::string_view Text;  // the argument that holds it
};

// A rule that fired. Its DEBUG entry shows Host, Item and Shown.
struct Fired {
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

}  // namespace kestrin::monitor
