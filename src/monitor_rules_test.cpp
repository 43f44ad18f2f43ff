#include "monitor_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::monitor {
namespace {

// A fired rule as text: "item: key=value key=value", or "item: error".
std::string shown(const Fired& rule) {
  std::string text = rule.Item + ":";
  if (!rule.Values) return text + " " + rule.Values.error().Message();
  for (const Value& value : *rule.Values) {
    text.append(" ").append(value.Key).append("=").append(value.Text);
  }
  return text;
}

// The arguments of a run, viewing `positions`, which must outlive them.
Args argsOf(const std::vector<std::string>& positions) {
  Args args = {"kestrin", "monitor"};
  args.insert(args.end(), positions.begin(), positions.end());
  return args;
}

TEST(Rules, FireInOrderWithTheirValues) {
  const struct {
    std::vector<std::string> positions;  // from position 2 on
    std::vector<std::string> fired;
  } cases[] = {
      {{"node-a", "1", "x", "y", "z"}, {}},
      // Each rule looks for its text anywhere in its argument, letter case counting.
      {{"node-a", "42", "StoragePool0", "y", "z"},
       {"fusioncube.StoragePool0: fusioncube.StoragePool0=42"}},
      {{"node-a", "42", "my-StoragePool0-b", "y", "z"},
       {"fusioncube.my-StoragePool0-b: fusioncube.my-StoragePool0-b=42"}},
      {{"node-a", "42", "storagepool0", "y", "managementcluster"}, {}},
      {{"node-a", "7", "x", "y", "ManagementCluster"},
       {"fusioncube.ManagementCluster: fusioncube.ManagementCluster.memory=7"}},
      // Rule 3 reads positions 3 to 9 and 11; 10 is carried but read by none.
      {{"h", "m", "n", "vm0", "c", "do", "no", "di", "-", "p"},
       {"fusioncube.vm0: fusioncube.vm0.cpu=c fusioncube.vm0.memory=m fusioncube.vm0.net.in=n "
        "fusioncube.vm0.net.out=no fusioncube.vm0.disk.in=di fusioncube.vm0.disk.out=do "
        "fusioncube.vm0.disk.perct=p"}},
      // All three, in the order 1, 2, 3, each with the host of position 2.
      {{"h", "5", "StoragePool0", "0", "ManagementCluster", "a", "b", "c", "d", "e"},
       {"fusioncube.StoragePool0: fusioncube.StoragePool0=5",
        "fusioncube.ManagementCluster: fusioncube.ManagementCluster.memory=5",
        "fusioncube.0: fusioncube.0.cpu=ManagementCluster fusioncube.0.memory=5 "
        "fusioncube.0.net.in=StoragePool0 fusioncube.0.net.out=b fusioncube.0.disk.in=c "
        "fusioncube.0.disk.out=a fusioncube.0.disk.perct=e"}},
      // Rule 3 without all its positions: its error stands last, after the others.
      {{"h", "5", "StoragePool0", "10", "z", "a"},
       {"fusioncube.StoragePool0: fusioncube.StoragePool0=5",
        "fusioncube.10: rule 3 needs positions 7, 8, 9 and 11, the last given is 7"}},
      {{"h", "5", "x", "0", "z", "a", "b", "c", "d"},
       {"fusioncube.0: rule 3 needs positions 7, 8, 9 and 11, the last given is 10"}},
  };
  for (const auto& c : cases) {
    const Args args = argsOf(c.positions);
    const auto rules = Rules(args);
    ASSERT_TRUE(rules) << rules.error().Message();
    std::vector<std::string> fired;
    for (const Fired& rule : *rules) {
      EXPECT_EQ(rule.Host, args[2]);
      EXPECT_EQ(rule.Shown, args[3]);
      if (!rule.Values) {
        EXPECT_TRUE(rule.Values.error().Is(Error::Kind::BadInput));
      }
      fired.push_back(shown(rule));
    }
    EXPECT_EQ(fired, c.fired) << c.positions[2];
  }
}

TEST(Rules, EachFiredRuleNamesItsRow) {
  const std::vector<std::string> positions = {
      "h", "5", "StoragePool0", "0", "ManagementCluster", "a", "b", "c", "d", "e"};
  const auto rules = Rules(argsOf(positions));
  ASSERT_TRUE(rules);
  std::vector<discovery::Rule> ids;
  for (const Fired& rule : *rules) ids.push_back(rule.Of);
  EXPECT_EQ(ids, (std::vector<discovery::Rule>{discovery::Rule::kPool, discovery::Rule::kCluster,
                                               discovery::Rule::kNode}));
}

// The names a site's caller passes that no rule fires for: the entry says
// what the run had and what each rule looks for.
TEST(Rules, ARunThatFiresNoneSaysWhatItHadAndWhatEachRuleLooksFor) {
  const std::vector<std::string> positions = {"fc-br-03", "17003.5", "pool-ssd-02", "abc",
                                              "archive,cold x"};
  const Args args = argsOf(positions);
  ASSERT_TRUE(Rules(args) && Rules(args)->empty());
  EXPECT_EQ(NoRuleFired(args),
            "monitor: no rule fired, nothing sent: host \"fc-br-03\"; position 4 "
            "\"pool-ssd-02\" holds no \"StoragePool0\" (rule 1), position 6 \"archive,cold x\" "
            "holds no \"ManagementCluster\" (rule 2), position 5 \"abc\" holds no \"0\" "
            "(rule 3)");
}

TEST(Rules, NeedPositionsTwoToSix) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "monitor needs positions 2 to 6, the last given is 1"},
      {{"h", "1", "StoragePool0", "0"}, "monitor needs positions 2 to 6, the last given is 5"},
  };
  for (const auto& [positions, message] : cases) {
    const auto rules = Rules(argsOf(positions));
    ASSERT_FALSE(rules) << message;
    EXPECT_EQ(rules.error().Message(), message);
    EXPECT_TRUE(rules.error().Is(Error::Kind::BadInput));
  }
}

}  // namespace
}  // namespace kestrin::monitor
