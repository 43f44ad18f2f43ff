// The item prototypes of a Zabbix template in the YAML export format: the
// key and the name of each, read from the text of the file. The build reads
// the shipped discovery template so (prototypes.h), so that the program's
// bound on a name follows the template's prototype names.
//
// It reads what Zabbix's export writes: block mappings and sequences by
// indentation, plain, single-quoted and double-quoted scalars (over several
// lines too), and block scalars ("|", ">"), whose lines are passed over. A
// prototype is a mapping that holds both a name and a key whose text holds a
// low-level discovery macro ("{#NODE}"); graph items, dashboards and the
// rest hold no such pair and are passed over.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kestrin::discovery {

struct PrototypeText {
  std::string Key;
  std::string Name;
  bool operator==(const PrototypeText&) const = default;
};

// The prototypes of `yaml`, in the order of the file; an error of kind
// BadInput, naming the line, for a scalar it cannot read.
std::expected<std::vector<PrototypeText>, Error> ReadPrototypes(std::string_view yaml);

}  // namespace kestrin::discovery
