// The item prototypes of the discovery template this build ships
// (templates/kestrin-discovery.yaml), as the build read them from it
// (template_yaml.h): a change of the template's prototypes changes what the
// program derives from them (item_names.h) with the next build.
#pragma once

#include <span>
#include <string_view>

namespace kestrin::discovery {

struct Prototype {
  std::string_view Key;   // "fusioncube.node.cpu[{#NODE}]"
  std::string_view Name;  // "Node {#NODE} CPU"
};

// Every prototype of the template, in its order.
std::span<const Prototype> Prototypes();

}  // namespace kestrin::discovery
