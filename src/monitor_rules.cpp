/*
 * Turns one monitor run's arguments into the rules they fire, with no logging, clock or network.
 * Rules walks discovery::kRuleTable in table order. For each row whose position holds the row's
 * text, it builds the item name and the key and value pairs for that rule. NoRuleFired writes the
 * message for a run that fires none. The Host, Shown and Text views point into `args`, so the
 * arguments must outlive the result.
 */
#include "monitor_rules.h"

#include "logging/labels.h"
#include "util/quote.h"

namespace kestrin::monitor {
namespace {

using discovery::kKeyPrefix;
using discovery::Rule;

// With positions up to 5 given, args holds 6 entries and this gives "5", as the tests expect.
std::string lastGiven(const Args& args) { return std::to_string(args.size() - 1); }

// kKeyPrefix, then the argument as given: "StoragePool0" becomes fusioncube.StoragePool0.
std::string itemOf(std::string_view argument) {
  std::string item(kKeyPrefix);
  item.append(argument);
  return item;
}

}  // namespace

std::expected<std::vector<Fired>, Error> Rules(const Args& args) {
  // Seven entries cover the program, the mode and positions 2 to 6. The rows read positions 4, 5
  // and 6 without a bound check, so this guard keeps those reads in range.
  if (args.size() < 7) {
    return std::unexpected(
        Error("monitor needs positions 2 to 6, the last given is " + lastGiven(args),
              Error::Kind::BadInput));
  }
  const std::string_view host = args[2];
  std::vector<Fired> fired;
  for (const discovery::RuleRow& row : discovery::kRuleTable) {
    const std::string_view tested = args[row.Position];
    // This is a case-sensitive substring test: "my-StoragePool0-b" fires rule 1, and
    // "storagepool0" does not.
    if (tested.find(row.Looks) == std::string_view::npos) continue;
    std::string item = itemOf(tested);
    std::vector<Value> values;
    switch (row.Id) {
      case Rule::kPool:
        values = {{item, args[3]}};
        break;
      case Rule::kCluster:
        values = {{item + ".memory", args[3]}};
        break;
      case Rule::kNode: {
        // Position 10 is carried by the caller but read by no rule.
        if (args.size() < 12) {
          // Short of position 11, the rule is kept with an error instead of values, and returning
          // ends the walk; the test shows the error after the rules before it.
          fired.push_back({row.Id, host, std::move(item), args[3],
                           std::unexpected(Error("rule 3 needs positions 7, 8, 9 and 11, the "
                                                 "last given is " +
                                                     lastGiven(args),
                                                 Error::Kind::BadInput))});
          return fired;
        }
        // Each suffix is paired with the position its value comes from, in send order. For
        // example, .cpu reads position 6 and .memory reads position 3, the same argument as Shown.
        const struct {
          std::string_view suffix;
          std::size_t position;
        } layout[] = {{".cpu", 6},     {".memory", 3},   {".net.in", 4},     {".net.out", 8},
                      {".disk.in", 9}, {".disk.out", 7}, {".disk.perct", 11}};
        for (const auto& [suffix, position] : layout) {
          values.push_back({item + std::string(suffix), args[position]});
        }
        break;
      }
    }
    fired.push_back({row.Id, host, std::move(item), args[3], std::move(values)});
  }
  return fired;
}

// Missing positions show as an empty quote, so this also works on arguments too short for Rules.
// The "; " before row 1 and ", " before the rest rely on row 1 coming first.
std::string NoRuleFired(const Args& args) {
  std::string text(logging::label::kNoRuleFired);
  text.append(" host ").append(Quote(args.size() > 2 ? args[2] : ""));
  for (const discovery::RuleRow& row : discovery::kRuleTable) {
    text.append(row.Number == 1 ? "; " : ", ");
    text.append("position ").append(std::to_string(row.Position)).append(" ");
    text.append(Quote(row.Position < args.size() ? args[row.Position] : ""));
    text.append(" holds no ").append(Quote(row.Looks));
    text.append(" (rule ").append(std::to_string(row.Number)).append(")");
  }
  return text;
}

}  // namespace kestrin::monitor
