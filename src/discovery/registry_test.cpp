/*
 * Tests that Render and Parse agree, that Parse refuses each malformed form with the expected
 * reason, and that it enforces the per-list bound and the name-length and UTF-8 check. It also
 * tests that FileNameOf writes only hex digits and stays short. Each refusal checks both the
 * BadInput kind and a phrase of the message.
 */
#include "discovery/registry.h"

#include <gtest/gtest.h>

namespace kestrin::discovery {
namespace {

// The host holds a blank and a line feed, and one name holds a comma, quotes and a blank. The
// empty name exercises the "-" field. The cluster list stays empty but is still written.
Registry sample() {
  Registry registry;
  registry.Host = "fc host\n1";
  registry.Of(Rule::kPool) = {100, {{"StoragePool01", 90, 100, true}}};
  registry.Of(Rule::kNode) = {0,
                              {{"CNA02", 5, 6, false}, {"x,y \"z\"", 7, 8, true}, {"", 1, 1, 0}}};
  return registry;
}

TEST(Registry, ReadsBackWhatItWrites) {
  const Registry registry = sample();
  const auto read = Parse(Render(registry), registry.Host);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, registry);
}

TEST(Registry, RefusesWhatIsNotWhole) {
  const std::string good = Render(sample());
  const std::string host = sample().Host;
  // Replaces only the first occurrence; each `from` must occur in the rendered text.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    std::string text;
    std::string_view why;
  } cases[] = {
      {"", "no end line"},
      {good.substr(0, good.size() - 4), "no end line"},  // cut before "end"
      {good.substr(0, good.size() - 1), "cut short"},    // no final line feed
      {good + "name pool 1 1 0 41\n", "after its end"},
      {replaced("kestrin-discovery 1", "kestrin-discovery 2"), "no registry file"},
      {replaced("list pool 100", "list pool -100"), "list line"},
      {replaced("list pool 100", "list pool 1e2"), "list line"},
      {replaced("list pool 100", "list pool 99999999999999999999"), "list line"},
      {replaced("list pool 100\n", "list pool 100\nlist pool 100\n"), "twice"},
      {replaced("list pool", "list disk"), "out of form"},
      {replaced("name pool 90 100 1", "name pool 90 100 2"), "name line"},
      {replaced("name pool 90 100 1 ", "name pool 90 100 1  "), "out of form"},
      {replaced("434e41303", "434E41303"), "name line"},  // upper-case hex
      {replaced("434e41303", "434e4130"), "name line"},   // odd number of digits
      {replaced("name node 5 6 0 434e413032",
                "name node 5 6 0 434e413032\nname node 1 1 0 "
                "434e413032"),
       "twice"},
      {replaced("host 6663", "host ../"), "no host line"},  // never a path: the host is hex
  };
  // Each case text is parsed as the sample's host, so only the flaw it carries can fail it.
  for (const auto& c : cases) {
    const auto read = Parse(c.text, host);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().Is(Error::Kind::BadInput));
    EXPECT_NE(read.error().Message().find(c.why), std::string::npos)
        << c.why << " / " << read.error().Message();
  }
  // An intact file read for a different host is refused as another host's.
  EXPECT_NE(Parse(good, "another host").error().Message().find("another host's"),
            std::string::npos);
}

// Exactly kMaxNames names read back; one more fails with the bound in the message.
TEST(Registry, HoldsAtMostTheBoundOfNamesPerList) {
  Registry registry;
  registry.Host = "h";
  for (std::size_t i = 0; i < kMaxNames; ++i) {
    registry.Of(Rule::kNode).Names.push_back({"n" + std::to_string(i), 1, 1, true});
  }
  ASSERT_TRUE(Parse(Render(registry), "h").has_value());
  registry.Of(Rule::kNode).Names.push_back({"one more", 1, 1, true});
  const auto read = Parse(Render(registry), "h");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().Message().find("more than 256"), std::string::npos);
}

// The reader holds the file to what the writer promises: a name no key can
// hold would ride in every later discovery value.
TEST(Registry, RefusesANameNoKeyCanHold) {
  Registry registry;
  registry.Host = "h";
  // 2048 one-byte characters is the longest name that passes.
  registry.Of(Rule::kNode).Names.push_back({std::string(2048, 'n'), 1, 1, true});
  ASSERT_TRUE(Parse(Render(registry), "h").has_value());
  for (const std::string& name :
       {std::string(2049, 'n'), std::string(2 << 20, 'n'), std::string("bad\xff")}) {
    registry.Of(Rule::kNode).Names = {{name, 1, 1, true}};
    const auto read = Parse(Render(registry), "h");
    ASSERT_FALSE(read.has_value()) << name.size();
    EXPECT_NE(read.error().Message().find("longer than an item key can hold, or not UTF-8"),
              std::string::npos);
  }
}

TEST(Registry, NamesFilesOnlyInHexDigits) {
  EXPECT_EQ(FileNameOf("fc-01"), "h-66632d3031");
  EXPECT_EQ(FileNameOf("../x"), "h-2e2e2f78");
  EXPECT_EQ(FileNameOf(""), "h-");
  const std::string long_host(101, 'a');
  const std::string name = FileNameOf(long_host);
  // "l-", then 16 hex digits, then "-101".
  EXPECT_EQ(name.size(), 2u + 16u + 4u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef-l"), std::string::npos) << name;
  EXPECT_NE(FileNameOf(std::string(101, 'b')), name);
  // 100 bytes still take the hex form: 2 + 200 bytes.
  EXPECT_LE(FileNameOf(std::string(100, '\xff')).size(), 255u);
}

}  // namespace
}  // namespace kestrin::discovery
