#include "discovery/key.h"

#include <gtest/gtest.h>

namespace kestrin::discovery {
namespace {

// The keys the server's discovery makes of fusioncube.node.cpu[{#NODE}],
// as measured on a Zabbix 6.0 server and as its quoting code writes them.
TEST(ItemKey, WritesTheNameAsTheServersDiscoveryExpandsABareMacro) {
  const struct {
    std::string_view name;
    std::string_view key;
  } cases[] = {
      {"node07", "fusioncube.node.cpu[node07]"},
      {"blade 04", "fusioncube.node.cpu[blade 04]"},            // a blank inside stays bare
      {"trail ", "fusioncube.node.cpu[trail ]"},                // so does a trailing one
      {"\tlead", "fusioncube.node.cpu[\tlead]"},                // only the ASCII blank counts
      {" lead", "fusioncube.node.cpu[\" lead\"]"},              // a leading blank forces quotes
      {"\"q\"", "fusioncube.node.cpu[\"\\\"q\\\"\"]"},          // as does a leading quote
      {"[in\"side]", "fusioncube.node.cpu[\"[in\\\"side]\"]"},  // and a leading '['
      {"in[side", "fusioncube.node.cpu[in[side]"},              // '[' later stays bare
      {"a,b", "fusioncube.node.cpu[\"a,b\"]"},                  // ',' anywhere
      {"a]b", "fusioncube.node.cpu[\"a]b\"]"},                  // ']' anywhere
      {"say \"hi\"", "fusioncube.node.cpu[say \"hi\"]"},        // a quote inside stays bare
      {"tail\\", "fusioncube.node.cpu[tail\\]"},                // a trailing backslash, bare
      {"x\\y,z", "fusioncube.node.cpu[\"x\\y,z\"]"},            // a backslash inside, quoted
      {"节点01", "fusioncube.node.cpu[节点01]"},
  };
  for (const auto& c : cases) {
    const auto key = ItemKey("fusioncube.node.cpu", c.name);
    ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().Message();
    EXPECT_EQ(*key, c.key) << c.name;
  }
}

TEST(ItemKey, RefusesWhatNoItemCanBeMadeFor) {
  const struct {
    std::string name;
    std::string_view why;
  } cases[] = {
      {"x,y\\", "ends with a backslash"},  // quoted, the closing quote would be escaped
      {" lead\\", "ends with a backslash"},
      {"bad\xff", "not valid UTF-8"},
      {"\xc0\xaf", "not valid UTF-8"},  // an overlong '/'
      {std::string(2048, 'n'), "2069 characters long, more than 2048"},
  };
  for (const auto& c : cases) {
    const auto key = ItemKey("fusioncube.node.cpu", c.name);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_TRUE(key.error().Is(Error::Kind::BadInput));
    EXPECT_NE(key.error().Message().find(c.why), std::string::npos) << key.error().Message();
  }
}

TEST(ItemKey, CountsCharactersNotBytesAgainstTheLimit) {
  // "fusioncube.pool[" and "]" are 17 characters: 2031 three-byte characters fit.
  std::string name;
  for (int i = 0; i < 2031; ++i) name += "池";
  EXPECT_TRUE(ItemKey("fusioncube.pool", name).has_value());
  name += "池";
  EXPECT_FALSE(ItemKey("fusioncube.pool", name).has_value());
}

TEST(ItemKey, CountsTheQuotesAndBackslashesOfAQuotedName) {
  // Quoted: two quotes, and a backslash before each '"'; 17 + 2028 + 3 = 2048.
  const std::string fits = "\"" + std::string(2026, 'n') + ",";
  EXPECT_TRUE(ItemKey("fusioncube.pool", fits).has_value());
  EXPECT_FALSE(ItemKey("fusioncube.pool", fits + "n").has_value());
  const std::string stem = "\"" + std::string(2025, 'n') + ",";
  EXPECT_TRUE(ItemKey("fusioncube.pool", stem + "n").has_value());
  EXPECT_FALSE(ItemKey("fusioncube.pool", stem + "\"").has_value());
}

// A kept request's keys give back the names ItemKey wrote into them, so
// that its values can wait for their list; keys of another form give none.
TEST(NameInKey, GivesBackTheNameOfAKeyItemKeyWrote) {
  for (const std::string name : {"node07", "blade 04", " lead", "\"q\"", "[in\"side]", "in[side",
                                 "a,b", "a]b", "say \"hi\"", "tail\\", "x\\y,z", "节点01"}) {
    for (const std::string stem : {"fusioncube.node.cpu", "fusioncube.node.disk.perct"}) {
      const auto key = ItemKey(stem, name);
      ASSERT_TRUE(key.has_value()) << name;
      EXPECT_EQ(NameInKey(*key, "fusioncube.node"), name) << *key;
    }
    EXPECT_EQ(NameInKey(*ItemKey("fusioncube.pool", name), "fusioncube.pool"), name);
  }
  for (const std::string_view key :
       {"fusioncube.node.discovery", "fusioncube.node01.cpu", "fusioncube.nodes[x]",
        "fusioncube.node.CPU[x]", "fusioncube.node.cpu[\"bare\"]", "fusioncube.node.cpu[a,b]",
        "fusioncube.node.cpu[\"a\"b\"]", "fusioncube.pool.cpu", "fusioncube.StoragePool01"}) {
    EXPECT_EQ(NameInKey(key, "fusioncube.node"), std::nullopt) << key;
  }
}

}  // namespace
}  // namespace kestrin::discovery
