/*
 * Computes, for each discovery rule, the most characters a discovered name may have so that every
 * item name built from the rule's prototypes stays within the server's limit, and checks a name's
 * length against that bound. NameBoundOf scans a prototype table and counts macros with
 * occurrences; CheckItemNames uses the shipped table.
 */
#include "discovery/item_names.h"

#include <string>

#include "discovery/discovery.h"
#include "discovery/key.h"
#include "util/utf8.h"

namespace kestrin::discovery {
namespace {

std::size_t occurrences(std::string_view text, std::string_view macro) {
  std::size_t count = 0;
  for (std::size_t at = text.find(macro); at != std::string_view::npos;
       at = text.find(macro, at + macro.size())) {
    ++count;
  }
  return count;
}

}  // namespace

NameBound NameBoundOf(Rule rule, std::span<const Prototype> prototypes) {
  const std::string_view macro = MacroOf(rule);
  NameBound bound{kMaxKeyCharacters, {}};
  for (const Prototype& prototype : prototypes) {
    if (prototype.Key.find(macro) == std::string_view::npos) continue;
    const std::size_t times = occurrences(prototype.Name, macro);
    if (times == 0) continue;
    // Fixed text is counted in characters and the macro in bytes: "Node {#NODE} network out" has
    // 24 characters, less 7 for its one macro, which leaves 17 fixed and 238 for the name.
    const std::size_t fixed = utf8::RuneCount(prototype.Name) - times * macro.size();
    const std::size_t most =
        fixed >= kMaxItemNameCharacters ? 0 : (kMaxItemNameCharacters - fixed) / times;
    if (most < bound.Characters) bound = {most, prototype.Name};
  }
  return bound;
}

NameBound NameBoundOf(Rule rule) { return NameBoundOf(rule, Prototypes()); }

std::optional<Error> CheckItemNames(Rule rule, std::size_t characters) {
  const NameBound bound = NameBoundOf(rule);
  // When no prototype bounds the rule, this returns no error, whatever the length.
  if (characters <= bound.Characters || bound.Prototype.empty()) return std::nullopt;
  return Error("it has " + std::to_string(characters) + " characters, and the item name \"" +
                   std::string(bound.Prototype) + "\" of the discovery template holds at most " +
                   std::to_string(bound.Characters) + " of them in the " +
                   std::to_string(kMaxItemNameCharacters) +
                   " characters the server allows an item name",
               Error::Kind::BadInput);
}

}  // namespace kestrin::discovery
