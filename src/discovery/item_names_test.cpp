/*
 * Tests reading item prototypes from template YAML and the name bounds derived from them.
 * ReadPrototypes must turn YAML snippets into key and name pairs, or fail with BadInput. The
 * compiled table must match a fresh read of the shipped template. NameBoundOf and CheckItemNames
 * are checked on a hand-made table and on the shipped one.
 */
#include "discovery/item_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "discovery/key.h"
#include "discovery/template_yaml.h"

namespace kestrin::discovery {
namespace {

using ::testing::HasSubstr;

// A name is paired with a key only within one mapping: trigger and graph prototype names have no
// key beside them, the graph item's key has no name, and lines inside a block scalar or a
// continued plain scalar are text, not keys.
TEST(ReadPrototypes, TakesTheMappingsThatHoldANameAndAKeyWithAMacro) {
  const struct {
    const char* what;
    std::string yaml;
    std::vector<PrototypeText> want;
  } cases[] = {
      {"as Zabbix exports it, beside a rule, a trigger and a graph of the prototype",
       "      discovery_rules:\n"
       "        - uuid: 1\n"
       "          name: 'Nodes'\n"
       "          key: fusioncube.node.discovery\n"
       "          item_prototypes:\n"
       "            - uuid: 2\n"
       "              name: 'Node {#NODE} CPU'\n"
       "              key: 'fusioncube.node.cpu[{#NODE}]'\n"
       "              trigger_prototypes:\n"
       "                - name: 'Node {#NODE} CPU above {$MAX}'\n"
       "            - name: 'Node {#NODE} memory' # the second\n"
       "              key: fusioncube.node.memory[{#NODE}]\n"
       "          graph_prototypes:\n"
       "            - name: 'Node {#NODE} CPU'\n"
       "              graph_items:\n"
       "                - item:\n"
       "                    host: 'T'\n"
       "                    key: 'fusioncube.node.cpu[{#NODE}]'\n",
       {{"fusioncube.node.cpu[{#NODE}]", "Node {#NODE} CPU"},
        {"fusioncube.node.memory[{#NODE}]", "Node {#NODE} memory"}}},
      {"the key before the name, quotes of both kinds",
       "- key: \"fusioncube.pool[{#POOL}]\"\n"
       "  name: 'Pool ''{#POOL}'' \\ in \"x\"'\n"
       "- name: \"Cluster \\\"{#CLUSTER}\\\" \\u00e9\"\n"
       "  key: 'fusioncube.cluster.memory[{#CLUSTER}]'\n",
       {{"fusioncube.pool[{#POOL}]", "Pool '{#POOL}' \\ in \"x\""},
        {"fusioncube.cluster.memory[{#CLUSTER}]", "Cluster \"{#CLUSTER}\" \xc3\xa9"}}},
      {"a quoted name over lines, folded",
       "- name: 'Node {#NODE}\n"
       "    network\n"
       "\n"
       "    out'\n"
       "  key: 'fusioncube.node.net.out[{#NODE}]'\n",
       {{"fusioncube.node.net.out[{#NODE}]", "Node {#NODE} network\nout"}}},
      {"lines of a block scalar or a long plain scalar are no keys",
       "- description: |\n"
       "    - name: 'Fake {#NODE}'\n"
       "      key: 'fake[{#NODE}]'\n"
       "\n"
       "    name: 'Fake'\n"
       "  other: a plain text\n"
       "    key: 'fake2[{#NODE}]'\n"
       "  name: 'Real {#NODE}'\n"
       "  key: 'real[{#NODE}]'\n",
       {{"real[{#NODE}]", "Real {#NODE}"}}},
      {"siblings of different items are not paired",
       "- name: 'A {#NODE}'\n"
       "- key: 'b[{#NODE}]'\n",
       {}},
  };
  for (const auto& c : cases) {
    const auto read = ReadPrototypes(c.yaml);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().Message();
    EXPECT_EQ(*read, c.want) << c.what;
  }
}

// The three inputs are a single quote never closed, an unknown escape in double quotes, and text
// after a closing quote; each error must name its line.
TEST(ReadPrototypes, RefusesAScalarItCannotRead) {
  for (const std::string yaml :
       {"- name: 'never closed\n  key: k[{#A}]\n", "- name: \"\\q\"\n", "- name: 'x' y\n"}) {
    const auto read = ReadPrototypes(yaml);
    ASSERT_FALSE(read.has_value()) << yaml;
    EXPECT_TRUE(read.error().Is(Error::Kind::BadInput));
    EXPECT_THAT(read.error().Message(), HasSubstr("line "));
  }
}

// The build's table is the template as it stands: a change of the file
// reaches the program with the next build.
TEST(Prototypes, AreTheShippedTemplatesAsTheBuildReadThem) {
  // Reads the template from the path the build supplies, so a template changed without a rebuild
  // fails here.
  std::ifstream in(KESTRIN_DISCOVERY_TEMPLATE, std::ios::binary);
  const std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto read = ReadPrototypes(yaml);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  std::vector<PrototypeText> built;
  for (const Prototype& p : Prototypes())
    built.push_back({std::string(p.Key), std::string(p.Name)});
  EXPECT_EQ(built, *read);
  EXPECT_EQ(built.size(), 9u) << "a pool, a cluster and seven node prototypes";
}

TEST(NameBound, IsSetByTheLongestFixedTextOfTheRulesPrototypes) {
  const Prototype prototypes[] = {
      {"fusioncube.node.cpu[{#NODE}]", "Node {#NODE} CPU"},
      {"fusioncube.node.net.out[{#NODE}]", "Node {#NODE} network out"},
      {"fusioncube.pool[{#POOL}]", "{#POOL} and {#POOL}: \xc3\xa9"},  // 5 + 3 characters fixed
      {"fusioncube.cluster.memory[{#CLUSTER}]", "Cluster memory"},    // no macro: no bound
  };
  NameBound node = NameBoundOf(Rule::kNode, prototypes);
  // "Node {#NODE} network out" leaves 17 fixed characters, against 9 for the CPU name, so it sets
  // the node bound: 255 - 17 = 238.
  EXPECT_EQ(node.Characters, 255u - 17u);
  EXPECT_EQ(node.Prototype, "Node {#NODE} network out");
  // The é is one character but two bytes, so 8 characters are fixed; the two macros share the
  // rest, 247 / 2, rounded down to 123.
  EXPECT_EQ(NameBoundOf(Rule::kPool, prototypes).Characters, (255u - 8u) / 2u);
  // The cluster prototype's key holds the macro but its name does not, so it is skipped; the key
  // bound stays, with no prototype named.
  EXPECT_EQ(NameBoundOf(Rule::kCluster, prototypes).Characters, kMaxKeyCharacters);
  EXPECT_EQ(NameBoundOf(Rule::kCluster, prototypes).Prototype, "");
}

// The README and the guide state these bounds.
TEST(NameBound, OfTheShippedTemplate) {
  // Each of these bounds is above 127, so the longest name of each rule has one macro, with 13, 26
  // and 17 fixed characters; 238 then passes and 239 fails.
  EXPECT_EQ(NameBoundOf(Rule::kPool).Characters, 242u);
  EXPECT_EQ(NameBoundOf(Rule::kCluster).Characters, 229u);
  EXPECT_EQ(NameBoundOf(Rule::kNode).Characters, 238u);
  EXPECT_EQ(CheckItemNames(Rule::kNode, 238), std::nullopt);
  const auto over = CheckItemNames(Rule::kNode, 239);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->Is(Error::Kind::BadInput));
  EXPECT_EQ(over->Message(),
            "it has 239 characters, and the item name \"Node {#NODE} network out\" of the "
            "discovery template holds at most 238 of them in the 255 characters the server "
            "allows an item name");
}

}  // namespace
}  // namespace kestrin::discovery
