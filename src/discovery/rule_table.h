// The monitor's three rules as data, one row each: what a rule tests, the
// word of its keys and the macro of its discovery rule. The rules, discovery,
// the log's words for a run that fires none, and the test of the shipped
// templates read these rows, so that a rule is described in one place.
//
//   rule 1: position 4 holds "StoragePool0"       fusioncube.<4>, or fusioncube.pool[<4>]
//   rule 2: position 6 holds "ManagementCluster"  fusioncube.<6>.memory, or
//   fusioncube.cluster.memory[<6>] rule 3: position 5 holds a "0" fusioncube.<5>.cpu, ..., or
//   fusioncube.node.cpu[<5>], ...
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrin::discovery {

// The three rules whose names are discovered, in the monitor's order.
enum class Rule { kPool, kCluster, kNode };
inline constexpr std::array kRules = {Rule::kPool, Rule::kCluster, Rule::kNode};

// What every item key the monitor sends begins with.
inline constexpr std::string_view kKeyPrefix = "fusioncube.";

// The directory of discovery's registry, after SpoolPath.
inline constexpr std::string_view kRegistryDir = "/.discovery";

struct RuleRow {
  Rule Id;
  int Number;              // "rule 1" in entries and in the guide
  std::size_t Position;    // of the argument it tests, 2 being the host
  std::string_view Looks;  // the text that argument must hold for the rule to fire
  std::string_view Word;   // in its keys under discovery and in the registry
  std::string_view Macro;  // of its discovery rule, in the discovery template
};

inline constexpr std::array<RuleRow, 3> kRuleTable = {{
    {Rule::kPool, 1, 4, "StoragePool0", "pool", "{#POOL}"},
    {Rule::kCluster, 2, 6, "ManagementCluster", "cluster", "{#CLUSTER}"},
    {Rule::kNode, 3, 5, "0", "node", "{#NODE}"},
}};

constexpr const RuleRow& RowOf(Rule rule) { return kRuleTable[static_cast<std::size_t>(rule)]; }

static_assert(RowOf(Rule::kPool).Id == Rule::kPool && RowOf(Rule::kCluster).Id == Rule::kCluster &&
                  RowOf(Rule::kNode).Id == Rule::kNode,
              "rows in the order of the rules");

}  // namespace kestrin::discovery
