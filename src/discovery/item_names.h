// How long a name may be for the items that the discovery template makes of
// it. The server makes an item of a prototype only when the item's name
// (the prototype's name with the name in place of its macro: "Node
// {#NODE} network out") has at most 255 characters, in Zabbix 6.0 and 7.0;
// for a longer one its rule's discovery fails for that item, and every value
// sent for it is refused. So a name that does not fit every item prototype
// of its rule is refused at once, with the reason.
//
// The bound is derived from the prototypes the build read from the shipped
// template (prototypes.h): a change of their names moves it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "discovery/prototypes.h"
#include "discovery/registry.h"
#include "util/error.h"

namespace kestrin::discovery {

// The characters the server holds of an item's name.
inline constexpr std::size_t kMaxItemNameCharacters = 255;

struct NameBound {
  std::size_t Characters = 0;  // the most characters a name of the rule may have
  std::string_view Prototype;  // the prototype name that sets the bound; empty when none does
};

// The bound of `rule`'s names set by `prototypes`: those whose key holds
// the rule's macro. Without any, a name is bounded by the key alone
// (kMaxKeyCharacters).
NameBound NameBoundOf(Rule rule, std::span<const Prototype> prototypes);

// The bound of the shipped template.
NameBound NameBoundOf(Rule rule);

// Nothing when `name`, of `characters` characters, fits every item name of
// its rule in the shipped template; otherwise why not, of kind BadInput.
std::optional<Error> CheckItemNames(Rule rule, std::size_t characters);

}  // namespace kestrin::discovery
